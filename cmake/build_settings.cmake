# Built-in endpoints and identifiers. Placeholders of the right form; a release build sets the real values.
set(NORVANE_CONTROL_PLANE_URL "https://control.norvane.example" CACHE STRING "Built-in control-plane URL")
set(NORVANE_OAUTH_CLIENT_ID "000000000000-placeholder.apps.googleusercontent.com" CACHE STRING
	"Built-in desktop OAuth client identifier")
set(NORVANE_STUN_HOST "stun.norvane.example" CACHE STRING "Built-in STUN host for the multipath receiver (port 3478)")
set(NORVANE_AUTH_ORIGIN "https://accounts.google.com" CACHE STRING "Origin of the OAuth authorization endpoint")

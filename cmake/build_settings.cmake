# Built-in endpoints and identifiers. Placeholders of the right form; a release build sets the real values.
# Control-plane URL: "https://" service-name.account-label.hosting-domain, nothing after the host.
set(NORVANE_CONTROL_PLANE_URL "https://norvane-cp.acct0placeholder.serverless.example" CACHE STRING
	"Built-in control-plane URL")
# Desktop OAuth client id: project number, "-", 32 lower-case letters and digits, Google's suffix.
set(NORVANE_OAUTH_CLIENT_ID "000000000000-0123456789abcdefghijklmnopqrstuv.apps.googleusercontent.com" CACHE STRING
	"Built-in desktop OAuth client identifier")
# A public STUN server that answers on port 3478; the default vault's STUN list and the multipath
# receiver both use it.
set(NORVANE_STUN_HOST "stun.cloudflare.com" CACHE STRING "Built-in STUN host (port 3478)")
set(NORVANE_AUTH_ORIGIN "https://accounts.google.com" CACHE STRING "Origin of the OAuth authorization endpoint")

#pragma once

// Every per-source setting key and property name the plug-in stores in or shows through OBS.
namespace relmux::keys {

inline constexpr const char kSourceTypeId[] = "norvane_cam_source";

inline constexpr const char kUseGlobalTurn[] = "use_global_turn";
inline constexpr const char kJitterBuffer[] = "jitter_buffer";
inline constexpr const char kAspectPolicy[] = "aspect_policy";
inline constexpr const char kManualRotate[] = "manual_rotate";
inline constexpr const char kOnDisconnect[] = "on_disconnect";
inline constexpr const char kShowIdleQr[] = "show_idle_qr";
inline constexpr const char kAllowRemoteTakeover[] = "allow_remote_takeover";
inline constexpr const char kSourceUuid[] = "source_uuid";
inline constexpr const char kChannelCode[] = "channel_code";
inline constexpr const char kLiveTelemetry[] = "live_telemetry";

// Buttons of the property sheet.
inline constexpr const char kOpenGlobalSettings[] = "open_global_settings";
inline constexpr const char kCopyChannelCode[] = "copy_channel_code";
inline constexpr const char kRegenChannelCode[] = "regen_channel_code";
inline constexpr const char kResetPairingOverlay[] = "reset_pairing_overlay";

} // namespace relmux::keys

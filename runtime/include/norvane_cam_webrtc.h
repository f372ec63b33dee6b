/* norvane_cam_webrtc: receive-only WebRTC endpoint behind a flat C function table.
 *
 * The plug-in resolves only relmux_get_vtable() and calls everything else through the
 * table. Records are plain C; strings are UTF-8 and NUL-terminated. Handles are checked
 * against NULL only. No function lets an exception escape. */
#ifndef NORVANE_CAM_WEBRTC_H
#define NORVANE_CAM_WEBRTC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define RELMUX_API __declspec(dllexport)
#else
#define RELMUX_API __attribute__((visibility("default")))
#endif

/* Returned by get_abi_version and copied into the table's abi_version field, so the plug-in can
   compare it before it calls any other entry. */
#define RELMUX_ABI_VERSION 0x00010200u

/* Status codes for the int32_t entry points: zero for success and a negative value for each kind
   of failure. */
#define RELMUX_OK 0
/* The C layer returns this before doing any work when a handle, record or required pointer is
   NULL, or when the runtime's factory is not ready. */
#define RELMUX_ERR_INVALID_ARG (-1)
/* Besides failed creation, any call whose work throws std::bad_alloc reports this code, whatever
   that call would otherwise return. */
#define RELMUX_ERR_CREATE (-2)
#define RELMUX_ERR_SDP (-4)
#define RELMUX_ERR_CANDIDATE (-5)
#define RELMUX_ERR_CHANNEL_NOT_OPEN (-6)
#define RELMUX_ERR_SEND (-7)

/* Opaque handles. A peer handle is deleted by peer_destroy and must not be used after that call. */
typedef struct relmux_runtime relmux_runtime_t;
typedef struct relmux_peer relmux_peer_t;

typedef struct relmux_ice_server {
	const char *url;        /* "stun:", "turn:" or "turns:"; NULL or "" is skipped */
	const char *username;   /* NULL = none */
	const char *credential; /* NULL = none */
} relmux_ice_server_t;

typedef struct relmux_video_frame {
	int32_t pixel_format; /* 1 NV12, 2 I420 */
	int32_t color_matrix; /* 1 BT.709, 2 BT.601 */
	int32_t color_range;  /* 1 limited, 2 full */
	const uint8_t *planes[3];
	int32_t strides[3];
	int32_t width; /* after rotation */
	int32_t height;
	int32_t rotation; /* the frame's own rotation, informational */
	int64_t timestamp_us;
} relmux_video_frame_t;

typedef struct relmux_telemetry {
	int32_t ice_state; /* 0 new .. 6 closed */
	int32_t path_type; /* 0 unknown, 1 host, 2 IPv6 direct, 3 srflx IPv4, 4 relay */
	double rtt_ms;
	double jitter_buffer_ms;
	double est_latency_ms;
	uint32_t width;
	uint32_t height;
	double fps;
	uint32_t bitrate_kbps;
	double loss_percent;
	char decoder_name[64];
	uint8_t hw_decoder;
} relmux_telemetry_t;

typedef void (*relmux_log_fn)(void *user_data, int32_t level, const char *message);
typedef void (*relmux_video_frame_fn)(void *user_data, const relmux_video_frame_t *frame);
typedef void (*relmux_audio_fn)(void *user_data, const float *const *planes, size_t channels, size_t frames,
				int32_t sample_rate);
typedef void (*relmux_local_candidate_fn)(void *user_data, const char *sdp_mid, int32_t sdp_mline_index,
					  const char *candidate);
typedef void (*relmux_state_fn)(void *user_data, int32_t ice_state, int32_t path_type);
typedef void (*relmux_ctrl_message_fn)(void *user_data, const uint8_t *data, size_t len);

/* peer_create reads this record through the pointer during the call; the callbacks receive
   user_data as their first argument. */
typedef struct relmux_peer_config {
	const relmux_ice_server_t *ice_servers;
	size_t ice_server_count;
	int32_t network_mode;  /* 0 auto, 1 lan_only, 2 internet_only */
	int32_t jitter_preset; /* 0 15 ms, 1 35 ms, 2 60 ms, other adaptive */
	uint16_t udp_port_min; /* 0 = no range */
	uint16_t udp_port_max;
	int32_t manual_rotation; /* degrees clockwise, any value */
	relmux_video_frame_fn on_video_frame;
	relmux_audio_fn on_audio;
	relmux_local_candidate_fn on_local_candidate;
	relmux_state_fn on_state;
	relmux_ctrl_message_fn on_ctrl_message;
	void *reserved;
	void *user_data;
} relmux_peer_config_t;

/* The field order must match the kVTable initializer in c_api.cpp entry for entry. Two 4-byte
   fields plus twelve 8-byte function pointers make 104, which is why the static_assert there only
   holds where pointers are 8 bytes. */
typedef struct relmux_vtable {
	uint32_t struct_size; /* 104 */
	uint32_t abi_version; /* RELMUX_ABI_VERSION */
	uint32_t (*get_abi_version)(void);
	int32_t (*runtime_create)(relmux_log_fn log_fn, void *user_data, relmux_runtime_t **out);
	void (*runtime_destroy)(relmux_runtime_t *runtime);
	int32_t (*peer_create)(relmux_runtime_t *runtime, const relmux_peer_config_t *config, relmux_peer_t **out);
	void (*peer_destroy)(relmux_peer_t *peer);
	/* On success the answer is a heap string owned by the caller and must be released with
	   free_string. The C layer sets it to NULL before any work, so it is NULL after a failure. */
	int32_t (*peer_set_remote_offer_and_create_answer)(relmux_peer_t *peer, const char *offer_sdp,
							   char **out_answer_sdp);
	/* sdp_mid may be NULL; only peer and candidate are required. */
	int32_t (*peer_add_ice_candidate)(relmux_peer_t *peer, const char *sdp_mid, int32_t sdp_mline_index,
					  const char *candidate);
	int32_t (*peer_set_jitter_preset)(relmux_peer_t *peer, int32_t preset);
	int32_t (*peer_set_manual_rotation)(relmux_peer_t *peer, int32_t degrees);
	/* A NULL data pointer or a zero len is rejected with RELMUX_ERR_INVALID_ARG. */
	int32_t (*peer_send_ctrl_message)(relmux_peer_t *peer, const uint8_t *data, size_t len);
	int32_t (*peer_get_telemetry)(relmux_peer_t *peer, relmux_telemetry_t *out);
	/* Calls std::free, so it is only for strings this library returned, such as the SDP answer.
	   NULL is accepted. */
	void (*free_string)(char *s);
} relmux_vtable_t;

/* The only symbol the plug-in resolves. It returns a pointer to a constant table with static
   storage, which stays valid while the library is loaded. */
RELMUX_API const relmux_vtable_t *relmux_get_vtable(void);
RELMUX_API uint32_t relmux_get_abi_version(void);
RELMUX_API int32_t relmux_runtime_create(relmux_log_fn log_fn, void *user_data, relmux_runtime_t **out);
RELMUX_API void relmux_runtime_destroy(relmux_runtime_t *runtime);
RELMUX_API int32_t relmux_peer_create(relmux_runtime_t *runtime, const relmux_peer_config_t *config,
				      relmux_peer_t **out);
RELMUX_API void relmux_peer_destroy(relmux_peer_t *peer);
RELMUX_API int32_t relmux_peer_set_remote_offer_and_create_answer(relmux_peer_t *peer, const char *offer_sdp,
								  char **out_answer_sdp);
RELMUX_API int32_t relmux_peer_add_ice_candidate(relmux_peer_t *peer, const char *sdp_mid, int32_t sdp_mline_index,
						 const char *candidate);
RELMUX_API int32_t relmux_peer_set_jitter_preset(relmux_peer_t *peer, int32_t preset);
RELMUX_API int32_t relmux_peer_set_manual_rotation(relmux_peer_t *peer, int32_t degrees);
RELMUX_API int32_t relmux_peer_send_ctrl_message(relmux_peer_t *peer, const uint8_t *data, size_t len);
RELMUX_API int32_t relmux_peer_get_telemetry(relmux_peer_t *peer, relmux_telemetry_t *out);
RELMUX_API void relmux_free_string(char *s);

#ifdef __cplusplus
}
#endif

#endif

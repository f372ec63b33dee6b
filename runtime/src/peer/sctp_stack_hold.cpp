#include "peer/sctp_stack_hold.hpp"

#include <gst/gst.h>

namespace relmux {

namespace {

// The one id of the SCTP elements' range (0-65535) that webrtcbin's g_random_int_range(0,
// G_MAXUINT16) never returns.
constexpr guint kHeldAssociationId = 65535;

// Every runtime of the process shares the one held association.
std::mutex g_hold_mutex;
GstElement *g_holder = nullptr; // guarded by g_hold_mutex
int g_holders = 0;              // guarded by g_hold_mutex

// An SCTP decoder takes its association from the plug-in as it goes to PAUSED, starting the stack
// if it is the first. Without an encoder beside it the association has neither its second port
// nor a way out, so it never opens a socket.
GstElement *MakeHolder()
{
	GstElement *decoder = gst_element_factory_make("sctpdec", nullptr);
	if (!decoder)
		return nullptr;
	gst_object_ref_sink(decoder);
	g_object_set(decoder, "sctp-association-id", kHeldAssociationId, nullptr);
	if (gst_element_set_state(decoder, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) {
		gst_element_set_state(decoder, GST_STATE_NULL);
		gst_object_unref(decoder);
		return nullptr;
	}
	return decoder;
}

} // namespace

void SctpStackHold::Take()
{
	std::call_once(once_, [this] {
		std::lock_guard<std::mutex> lock(g_hold_mutex);
		if (!g_holder)
			g_holder = MakeHolder();
		if (g_holder) {
			++g_holders;
			held_ = true;
		}
	});
}

SctpStackHold::~SctpStackHold()
{
	if (!held_)
		return;
	std::lock_guard<std::mutex> lock(g_hold_mutex);
	if (--g_holders > 0)
		return;
	// Back to NULL the decoder lets its association go: the last one finishes the stack.
	gst_element_set_state(g_holder, GST_STATE_NULL);
	gst_object_unref(g_holder);
	g_holder = nullptr;
}

} // namespace relmux

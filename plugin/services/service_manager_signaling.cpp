#include "services/service_manager.hpp"

// The manager's side of the signaling protocol: announcing the registered sources when a
// connection opens and dispatching inbound messages to them. The source registry and the message
// builders fill these in.

namespace relmux {

void RelMuxServiceManager::AnnounceSources() {}

void RelMuxServiceManager::OnSignalMessage(const std::string &) {}

} // namespace relmux

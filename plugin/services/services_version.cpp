namespace relmux {

// The protocol version this build of the services speaks to the control plane.
extern const char kProtocolVersion[] = "1.2";

} // namespace relmux

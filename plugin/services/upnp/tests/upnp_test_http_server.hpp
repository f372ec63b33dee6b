#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for tests: answers each request (one per connection) from
// a table of paths and records what it was asked.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace relmux::test {

struct RecordedRequest {
	std::string method;
	std::string path;
	std::string head; // request line and headers as received
	std::string body;
};

class UpnpTestHttpServer {
public:
	UpnpTestHttpServer();
	~UpnpTestHttpServer();
	UpnpTestHttpServer(const UpnpTestHttpServer &) = delete;
	UpnpTestHttpServer &operator=(const UpnpTestHttpServer &) = delete;

	uint16_t port() const { return port_; }
	// Unknown paths get 404 with an empty body.
	void Serve(const std::string &path, int status, const std::string &body);
	std::vector<RecordedRequest> Requests();

private:
	void Run();
	void Handle(int fd);

	int listen_fd_ = -1;
	uint16_t port_ = 0;
	std::thread thread_;

	std::mutex mutex_;
	std::map<std::string, std::pair<int, std::string>> routes_; // guarded by mutex_
	std::vector<RecordedRequest> requests_;                     // guarded by mutex_
};

} // namespace relmux::test

/*
 * Runs a one-thread HTTP server on a kernel-chosen loopback port for the UPnP tests. The
 * constructor binds and listens before starting the thread, so port() is valid as soon as
 * construction returns. Run accepts one connection at a time; Handle reads a single request,
 * records it, answers from the route table, and then the connection is closed. Serve and Requests
 * share routes_ and requests_ with the serving thread under mutex_, and Requests returns a copy.
 */
#include "upnp_test_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace relmux::test {

UpnpTestHttpServer::UpnpTestHttpServer()
{
	listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t length = sizeof(addr);
	// getsockname reads back the port the kernel chose for port 0.
	if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
	    listen(listen_fd_, 16) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &length) != 0) {
		throw std::runtime_error("test HTTP server cannot listen");
	}
	port_ = ntohs(addr.sin_port);
	thread_ = std::thread([this] { Run(); });
}

UpnpTestHttpServer::~UpnpTestHttpServer()
{
	// shutdown makes the accept4 blocked in Run fail, ending its loop so join can return; the
	// descriptor is closed only after the thread can no longer use it.
	shutdown(listen_fd_, SHUT_RDWR);
	thread_.join();
	close(listen_fd_);
}

void UpnpTestHttpServer::Serve(const std::string &path, int status, const std::string &body)
{
	std::lock_guard lock(mutex_);
	routes_[path] = {status, body};
}

std::vector<RecordedRequest> UpnpTestHttpServer::Requests()
{
	std::lock_guard lock(mutex_);
	return requests_;
}

void UpnpTestHttpServer::Run()
{
	for (;;) {
		int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
		if (fd < 0) {
			return; // shut down
		}
		Handle(fd);
		close(fd);
	}
}

void UpnpTestHttpServer::Handle(int fd)
{
	std::string data;
	size_t head_end = std::string::npos;
	size_t wanted = 0;
	char chunk[4096];
	// Bounded: at most 1 MiB and 2 s without data.
	while (data.size() < (1u << 20)) {
		if (head_end == std::string::npos) {
			head_end = data.find("\r\n\r\n");
			if (head_end != std::string::npos) {
				// Content-Length is looked up with this exact spelling and only inside the head;
				// without it the request ends at the blank line. Example: head_end 100 with
				// Content-Length: 50 gives wanted 154.
				size_t cl = data.find("Content-Length: ");
				wanted = head_end + 4;
				if (cl != std::string::npos && cl < head_end) {
					wanted += std::strtoul(data.c_str() + cl + 16, nullptr, 10);
				}
			}
		}
		if (head_end != std::string::npos && data.size() >= wanted) {
			break;
		}
		pollfd p{fd, POLLIN, 0};
		if (poll(&p, 1, 2000) <= 0) {
			return;
		}
		ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
		if (n <= 0) {
			return;
		}
		data.append(chunk, static_cast<size_t>(n));
	}
	// The head never completed within 1 MiB: nothing is recorded or answered.
	if (head_end == std::string::npos) {
		return;
	}

	RecordedRequest request;
	request.head = data.substr(0, head_end);
	request.body = data.substr(head_end + 4);
	// Example: "POST /ctl/IPConn HTTP/1.1" gives method POST and path /ctl/IPConn; any query stays
	// part of the path.
	size_t space1 = request.head.find(' ');
	size_t space2 = request.head.find(' ', space1 + 1);
	request.method = request.head.substr(0, space1);
	request.path = request.head.substr(space1 + 1, space2 - space1 - 1);

	int status = 404;
	std::string body;
	{
		std::lock_guard lock(mutex_);
		// Every request is recorded, including those for unknown paths that get 404.
		requests_.push_back(request);
		auto it = routes_.find(request.path);
		if (it != routes_.end()) {
			status = it->second.first;
			body = it->second.second;
		}
	}
	std::string response = "HTTP/1.1 " + std::to_string(status) +
			       " X\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
			       "\r\nConnection: close\r\n\r\n" + body;
	size_t sent = 0;
	while (sent < response.size()) {
		ssize_t n = send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
		if (n <= 0) {
			return;
		}
		sent += static_cast<size_t>(n);
	}
}

} // namespace relmux::test

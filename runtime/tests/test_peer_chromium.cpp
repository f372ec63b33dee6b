// The receive-only peer against Chromium as the phone (the libwebrtc the phone app runs), all
// on loopback inside the test's own network namespace.
#include "peer_test_support.hpp"
#include "phone_session.hpp"
#include "runtime.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <thread>

extern char **environ;

using namespace peertest;

namespace {

int ThreadCount()
{
	int n = 0;
	if (DIR *dir = opendir("/proc/self/task")) {
		while (dirent *e = readdir(dir))
			n += e->d_name[0] != '.';
		closedir(dir);
	}
	return n;
}

int PortOf(const std::string &candidate)
{
	// candidate:<foundation> <component> <transport> <priority> <address> <port> typ ...
	std::istringstream in(candidate);
	std::string f[6];
	for (auto &x : f)
		in >> x;
	return std::atoi(f[5].c_str());
}

// coturn on loopback, STUN and TURN with one long-term user.
class TurnServer {
public:
	static constexpr int kPort = 34780;
	TurnServer()
	{
		const std::string db = "/tmp/norvane-turndb-" + std::to_string(getpid());
		const std::string userdb = "--userdb=" + db;
		const std::string pidfile = "--pidfile=" + db + ".pid";
		std::vector<std::string> args = {"turnserver",
						 "-n",
						 "--listening-ip=127.0.0.1",
						 "--relay-ip=127.0.0.1",
						 "-p",
						 std::to_string(kPort),
						 "--min-port=49200",
						 "--max-port=49300",
						 "-a",
						 "-u",
						 "test:secret",
						 "-r",
						 "norvane.test",
						 "--allow-loopback-peers",
						 "--no-cli",
						 "--no-tls",
						 "--no-dtls",
						 userdb,
						 pidfile,
						 "--log-file=stdout"};
		std::vector<char *> argv;
		for (auto &a : args)
			argv.push_back(a.data());
		argv.push_back(nullptr);
		posix_spawn_file_actions_t actions;
		posix_spawn_file_actions_init(&actions);
		posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
		posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
		if (posix_spawnp(&pid_, "turnserver", &actions, nullptr, argv.data(), environ) != 0)
			pid_ = -1;
		posix_spawn_file_actions_destroy(&actions);
		db_ = db;
		// Ready once its UDP port is bound.
		for (int i = 0; i < 100 && !Listening(); ++i)
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
	~TurnServer()
	{
		if (pid_ > 0) {
			kill(pid_, SIGTERM);
			waitpid(pid_, nullptr, 0);
		}
		std::remove(db_.c_str());
		std::remove((db_ + ".pid").c_str());
	}
	bool Listening() const
	{
		std::ifstream udp("/proc/net/udp");
		char port[8];
		std::snprintf(port, sizeof(port), ":%04X", kPort);
		for (std::string line; std::getline(udp, line);)
			if (line.find(std::string("0100007F") + port) != std::string::npos)
				return true;
		return false;
	}

private:
	pid_t pid_ = -1;
	std::string db_;
};

// A path with a delay each way between the phone and the peer (this kernel has no netem): each
// side is given a candidate of the relay in place of the other's, and every datagram is held
// `delay` before it goes on. Only the first UDP candidate of 127.0.0.1 on each side is used.
class DelayRelay {
public:
	explicit DelayRelay(std::chrono::milliseconds delay) : delay_(delay)
	{
		phone_side_ = Bind();
		peer_side_ = Bind();
		thread_ = std::thread([this] { Run(); });
	}
	~DelayRelay()
	{
		stop_ = true;
		thread_.join();
		close(phone_side_);
		close(peer_side_);
	}
	// The peer's candidate as the phone gets it: the relay's phone-side port.
	std::string ToPhone(const std::string &candidate) { return Take(candidate, &peer_, phone_side_); }
	// The phone's candidate as the peer gets it: the relay's peer-side port.
	std::string ToPeer(const std::string &candidate) { return Take(candidate, &phone_, peer_side_); }
	int Forwarded() const { return forwarded_; }

private:
	struct Held {
		std::chrono::steady_clock::time_point due;
		int from;
		sockaddr_in to;
		std::string bytes;
	};

	static int Bind()
	{
		const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
		sockaddr_in a = {};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
		return fd;
	}
	static int PortOfSocket(int fd)
	{
		sockaddr_in a = {};
		socklen_t len = sizeof(a);
		getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
		return ntohs(a.sin_port);
	}
	std::string Take(const std::string &candidate, sockaddr_in *end, int relay_fd)
	{
		std::istringstream in(candidate);
		std::string f[6];
		for (auto &x : f)
			in >> x;
		for (char &ch : f[2])
			ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
		std::lock_guard<std::mutex> lock(mutex_);
		if (f[2] != "udp" || f[4] != "127.0.0.1" || end->sin_port != 0)
			return {};
		end->sin_family = AF_INET;
		end->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		end->sin_port = htons(static_cast<uint16_t>(std::atoi(f[5].c_str())));
		// Fields 0-4 keep their text; the port is the relay's.
		size_t pos = 0;
		for (int i = 0; i < 5; ++i)
			pos = candidate.find(' ', candidate.find_first_not_of(' ', pos));
		const size_t start = candidate.find_first_not_of(' ', pos);
		const size_t stop = candidate.find(' ', start);
		return candidate.substr(0, start) + std::to_string(PortOfSocket(relay_fd)) + candidate.substr(stop);
	}
	void Receive(int fd, int out_fd, sockaddr_in *learned, const sockaddr_in *to)
	{
		char buf[2048];
		for (;;) {
			sockaddr_in from = {};
			socklen_t len = sizeof(from);
			const ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &len);
			if (n < 0)
				return;
			std::lock_guard<std::mutex> lock(mutex_);
			*learned = from; // the side's real source, whatever its candidate said
			if (to->sin_port != 0)
				held_.push_back({std::chrono::steady_clock::now() + delay_, out_fd, *to, std::string(buf, n)});
		}
	}
	void Run()
	{
		// The path's delay is the relay's hold: on a busy machine a thread of ordinary priority
		// would add its own waits for a core to both directions. Root (as CI runs) may ask for a
		// real-time slot; the thread mostly sleeps.
		sched_param priority = {};
		priority.sched_priority = 10;
		pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority);
		while (!stop_) {
			pollfd fds[2] = {{phone_side_, POLLIN, 0}, {peer_side_, POLLIN, 0}};
			auto wait = std::chrono::nanoseconds(std::chrono::milliseconds(5));
			{
				std::lock_guard<std::mutex> lock(mutex_);
				if (!held_.empty())
					wait = std::max(std::chrono::nanoseconds(0),
							std::min(wait, std::chrono::nanoseconds(held_.front().due -
												std::chrono::steady_clock::now())));
			}
			const timespec timeout = {0, static_cast<long>(wait.count())};
			ppoll(fds, 2, &timeout, nullptr);
			Receive(phone_side_, peer_side_, &phone_, &peer_);
			Receive(peer_side_, phone_side_, &peer_, &phone_);
			std::lock_guard<std::mutex> lock(mutex_);
			const auto now = std::chrono::steady_clock::now();
			while (!held_.empty() && held_.front().due <= now) {
				const Held &h = held_.front();
				sendto(h.from, h.bytes.data(), h.bytes.size(), 0, reinterpret_cast<const sockaddr *>(&h.to),
				       sizeof(h.to));
				held_.pop_front();
				forwarded_++;
			}
		}
	}

	const std::chrono::milliseconds delay_;
	int phone_side_ = -1;
	int peer_side_ = -1;
	std::mutex mutex_; // guards the two ends and held_
	sockaddr_in phone_ = {};
	sockaddr_in peer_ = {};
	std::deque<Held> held_;
	std::atomic<int> forwarded_{0};
	std::atomic<bool> stop_{false};
	std::thread thread_;
};

// Sets every "key=value" of the text's fmtp parameters to the given value.
std::string RewriteParam(std::string text, const std::string &key, const std::string &value)
{
	const std::string needle = key + "=";
	for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
		const size_t start = pos + needle.size();
		const size_t end = text.find_first_of(";\r\n", start);
		text.replace(start, end - start, value);
	}
	return text;
}

// The pong carries the jitter-buffer figure with exactly two decimals.
bool IsPong(const std::string &text, const std::string &prefix)
{
	if (text.rfind(prefix, 0) != 0 || text.size() < prefix.size() + 5 || text.back() != '}')
		return false;
	const std::string number = text.substr(prefix.size(), text.size() - prefix.size() - 1);
	const size_t dot = number.find('.');
	if (dot == std::string::npos || dot == 0 || number.size() - dot != 3)
		return false;
	for (size_t i = 0; i < number.size(); ++i)
		if (i != dot && (number[i] < '0' || number[i] > '9'))
			return false;
	return true;
}

class PeerChromium : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		phone_ = new PhoneProcess();
		ASSERT_TRUE(phone_->Ready()) << "Chromium did not start";
	}
	static void TearDownTestSuite()
	{
		delete phone_;
		phone_ = nullptr;
	}
	void SetUp() override
	{
		ASSERT_EQ(relmux_runtime_create(&LogLines::Callback, &log_, &rt_), RELMUX_OK);
		log_.Clear();
	}
	void TearDown() override { relmux_runtime_destroy(rt_); }

	static PhoneProcess *phone_;
	relmux_runtime_t *rt_ = nullptr;
	LogLines log_;
};

PhoneProcess *PeerChromium::phone_ = nullptr;

TEST_F(PeerChromium, AnswersStreamsAndReportsTelemetry)
{
	PhoneSession session(*phone_);
	session.forward_tcp_candidates = false; // the host-to-host path below is a UDP one
	ASSERT_TRUE(session.StartPhone());
	ASSERT_TRUE(session.Answer(rt_, session.events.Config()));
	EXPECT_NE(session.answer.find("a=recvonly"), std::string::npos);
	EXPECT_EQ(session.answer.find("VP8"), std::string::npos);
	ASSERT_TRUE(session.WaitConnected()) << "ICE did not connect";
	{
		std::lock_guard<std::mutex> lock(session.events.mutex);
		EXPECT_EQ(session.events.states.at(0), 1) << "checking first";
		EXPECT_TRUE(session.events.states.at(1) == 2 || session.events.states.at(1) == 3) << "then connected";
		EXPECT_EQ(Count(session.events.local_candidates, "typ host"),
			  int(session.events.local_candidates.size()));
	}
	ASSERT_TRUE(session.WaitUnits(30)) << "no H.264 access units";
	EXPECT_GE(session.sink->keyframes.load(), 1);
	EXPECT_EQ(session.sink->annexb.load(), session.sink->units.load());

	// The control channel: an exact pong for a ping, nothing forwarded for it.
	ASSERT_TRUE(phone_->WaitFor("channel-open", 10000));
	phone_->Send({{"type", "send"}, {"text", "{\"type\":\"ctrl_ping\",\"seq\":7,\"t_send_ms\":123}"}});
	auto pong = phone_->WaitFor("message", 10000);
	ASSERT_TRUE(pong);
	const std::string text = (*pong)["text"];
	EXPECT_TRUE(IsPong(text, "{\"type\":\"ctrl_pong\",\"seq\":7,\"t_send_ms\":123,\"receiver_jitter_buffer_ms\":"))
	    << text;
	phone_->Send({{"type", "send"}, {"text", "{\"type\":\"torch\",\"on\":true}"}});
	ASSERT_TRUE(session.events.WaitFor([](PeerEvents &e) { return !e.ctrl_messages.empty(); }));
	EXPECT_EQ(session.events.ctrl_messages.at(0), "{\"type\":\"torch\",\"on\":true}");

	// Bit rate over the same six seconds as Chromium's own outbound counter. A call returns
	// the figures of the statistics the call before it asked for, so the third call reports
	// the window between the first two; a long window keeps a loaded machine's scheduling
	// from mattering.
	relmux_telemetry_t t = {};
	std::this_thread::sleep_for(std::chrono::milliseconds(3000));
	phone_->Send({{"type", "stats"}});
	relmux_peer_get_telemetry(session.peer, &t);
	auto s0 = phone_->WaitFor("stats", 5000);
	std::this_thread::sleep_for(std::chrono::milliseconds(6000));
	phone_->Send({{"type", "stats"}});
	relmux_peer_get_telemetry(session.peer, &t);
	auto s1 = phone_->WaitFor("stats", 5000);
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	ASSERT_EQ(relmux_peer_get_telemetry(session.peer, &t), RELMUX_OK);
	ASSERT_TRUE(s0 && s1);
	const double chromium_kbps = ((*s1)["bytesSent"].get<double>() - (*s0)["bytesSent"].get<double>()) * 8.0 /
				     ((*s1)["timestamp"].get<double>() - (*s0)["timestamp"].get<double>());
	std::printf("bit rate: ours %u kbps, Chromium %.0f kbps; frame %ux%u, Chromium %dx%d; fps %.1f; jitter "
		    "buffer %.2f ms\n",
		    t.bitrate_kbps, chromium_kbps, t.width, t.height, (*s1)["frameWidth"].get<int>(),
		    (*s1)["frameHeight"].get<int>(), t.fps, t.jitter_buffer_ms);
	EXPECT_NEAR(double(t.bitrate_kbps), chromium_kbps, chromium_kbps * 0.25);
	EXPECT_EQ(t.width, (*s1)["frameWidth"].get<uint32_t>());
	EXPECT_EQ(t.height, (*s1)["frameHeight"].get<uint32_t>());
	EXPECT_EQ(t.loss_percent, 0.0);
	// A check that beats the phone's trickled candidate makes the remote end peer-reflexive for a
	// while; the type follows once the candidate itself arrives.
	relmux_telemetry_t path = t;
	for (int i = 0; i < 20 && path.path_type != 1; ++i) {
		std::this_thread::sleep_for(std::chrono::milliseconds(550));
		relmux_peer_get_telemetry(session.peer, &path);
	}
	EXPECT_EQ(path.path_type, 1);
	std::printf("round trip %.2f ms, estimated latency %.2f ms\n", t.rtt_ms, t.est_latency_ms);
	EXPECT_GT(t.rtt_ms, 0.0) << "the phone answers our reference time";
	EXPECT_TRUE(t.ice_state == 2 || t.ice_state == 3);

	session.Close();
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	EXPECT_EQ(session.events.late_callbacks.load(), 0);
	EXPECT_EQ(session.sink->late.load(), 0);
	EXPECT_TRUE(log_.Errors().empty());
}

// Over a path that holds each datagram 40 ms each way, the round trip reads about 80 ms (the
// phone's own ICE figure says what the path is), zero only until the first measurement, and the
// estimated latency holds half of it.
TEST_F(PeerChromium, RoundTripTimeFollowsTheDelayedPath)
{
	DelayRelay path(std::chrono::milliseconds(40));
	PhoneSession session(*phone_);
	session.forward_tcp_candidates = false;
	session.rewrite_to_phone = [&](const std::string &c) { return path.ToPhone(c); };
	session.rewrite_to_peer = [&](const std::string &c) { return path.ToPeer(c); };
	ASSERT_TRUE(session.StartPhone());
	ASSERT_TRUE(session.Answer(rt_, session.events.Config()));
	ASSERT_TRUE(session.WaitConnected()) << "ICE did not connect through the relay";
	const auto connected = std::chrono::steady_clock::now();
	relmux_telemetry_t t = {};
	ASSERT_EQ(relmux_peer_get_telemetry(session.peer, &t), RELMUX_OK);
	EXPECT_EQ(t.rtt_ms, 0.0) << "no measurement can have arrived yet";
	for (int i = 0; i < 40 && t.rtt_ms == 0.0; ++i) {
		std::this_thread::sleep_for(std::chrono::milliseconds(250));
		relmux_peer_get_telemetry(session.peer, &t);
	}
	const auto first = std::chrono::steady_clock::now();
	ASSERT_GT(t.rtt_ms, 0.0) << "no round trip measured";
	ASSERT_TRUE(session.WaitUnits(3));
	// A few more reports, then the phone's view of the same path.
	std::this_thread::sleep_for(std::chrono::milliseconds(1500));
	relmux_peer_get_telemetry(session.peer, &t);
	std::this_thread::sleep_for(std::chrono::milliseconds(600));
	phone_->Send({{"type", "stats"}});
	ASSERT_EQ(relmux_peer_get_telemetry(session.peer, &t), RELMUX_OK);
	auto stats = phone_->WaitFor("stats", 5000);
	ASSERT_TRUE(stats);
	const double phone_rtt_ms = (*stats)["currentRoundTripTime"].get<double>() * 1000.0;
	std::printf("round trip: ours %.1f ms, the phone's ICE %.1f ms; first figure %lld ms after connecting; "
		    "estimated latency %.1f ms (jitter buffer %.1f ms); %d datagrams relayed\n",
		    t.rtt_ms, phone_rtt_ms,
		    static_cast<long long>(
			std::chrono::duration_cast<std::chrono::milliseconds>(first - connected).count()),
		    t.est_latency_ms, t.jitter_buffer_ms, path.Forwarded());
	EXPECT_NEAR(t.rtt_ms, 80.0, 15.0);
	// One late check on a busy machine lengthens the phone's single figure, never shortens it.
	EXPECT_GE(phone_rtt_ms, 78.0) << "the relay's delay is not on the path";
	EXPECT_NEAR(t.est_latency_ms, t.rtt_ms * 0.5 + t.jitter_buffer_ms, 0.01);
	session.Close();
}

// The value of the first "a=<key>:" line.
std::string SdpValue(const std::string &sdp, const std::string &key)
{
	const size_t pos = sdp.find("a=" + key + ":");
	if (pos == std::string::npos)
		return {};
	const size_t start = pos + key.size() + 3;
	return sdp.substr(start, sdp.find_first_of("\r\n", start) - start);
}

// The phone restarts ICE mid-session, more than once, its offers taking a control plane's time
// to arrive: our candidates go out again for the new session, and video, sound and the control
// channel go on.
TEST_F(PeerChromium, IceRestartsKeepMediaAndControl)
{
	PhoneSession session(*phone_);
	session.forward_tcp_candidates = false;
	ASSERT_TRUE(session.StartPhone());
	relmux_peer_config_t config = session.events.Config();
	config.on_audio = &PeerEvents::OnAudio;
	ASSERT_TRUE(session.Answer(rt_, config));
	ASSERT_TRUE(session.WaitConnected()) << "ICE did not connect";
	ASSERT_TRUE(session.WaitUnits(30)) << "no H.264 access units";
	ASSERT_TRUE(phone_->WaitFor("channel-open", 10000));
	session.offer_delay_ms = 150;

	std::string phone_ufrag = SdpValue(session.offer, "ice-ufrag");
	for (int restart = 1; restart <= 3; ++restart) {
		SCOPED_TRACE(restart);
		size_t states_before, candidates_before;
		{
			std::lock_guard<std::mutex> lock(session.events.mutex);
			states_before = session.events.states.size();
			candidates_before = session.events.local_candidates.size();
		}
		ASSERT_TRUE(session.RestartIce()) << "no answer to the restart";
		const std::string new_phone_ufrag = SdpValue(session.offer, "ice-ufrag");
		EXPECT_NE(new_phone_ufrag, phone_ufrag) << "the phone did not restart";
		EXPECT_FALSE(SdpValue(session.answer, "ice-ufrag").empty());

		// Five seconds of media after the first restart, two after the others, counted second
		// by second.
		const int seconds = restart == 1 ? 5 : 2;
		const int units0 = session.sink->units.load();
		const int audio0 = session.events.audio_blocks.load();
		int slowest_second = 1 << 30, last_second = 0;
		for (int second = 0; second < seconds; ++second) {
			const int before = session.sink->units.load();
			std::this_thread::sleep_for(std::chrono::seconds(1));
			last_second = session.sink->units.load() - before;
			slowest_second = std::min(slowest_second, last_second);
		}
		const int units = session.sink->units.load() - units0;
		const int audio = session.events.audio_blocks.load() - audio0;
		std::printf("restart %d: %d access units and %d sounding 10 ms audio blocks in %d s, fewest in one "
			    "second %d\n",
			    restart, units, audio, seconds, slowest_second);
		// The phone switches to its new connection within the window; a loaded machine has seen
		// its encoder pause for up to a second there, so the count is over the whole window and
		// the last second must bring frames.
		EXPECT_GT(last_second, 0) << "video stopped";
		EXPECT_GT(units, 10 * seconds);
		EXPECT_GT(audio, 0) << "no sound";

		phone_->Clear();
		phone_->Send({{"type", "send"},
			      {"text", "{\"type\":\"ctrl_ping\",\"seq\":" + std::to_string(restart) +
					   ",\"t_send_ms\":5}"}});
		auto pong = phone_->WaitFor("message", 10000);
		ASSERT_TRUE(pong) << "no pong after the restart";
		EXPECT_NE(std::string((*pong)["text"]).find("\"seq\":" + std::to_string(restart) + ","),
			  std::string::npos);
		{
			std::lock_guard<std::mutex> lock(session.events.mutex);
			EXPECT_GT(session.events.local_candidates.size(), candidates_before)
			    << "our candidates did not go out again";
			std::string states;
			for (size_t i = states_before; i < session.events.states.size(); ++i)
				states += std::to_string(session.events.states[i]) + " ";
			std::printf("restart %d: states %s\n", restart, states.c_str());
			ASSERT_FALSE(session.events.states.empty());
			const int last = session.events.states.back();
			EXPECT_TRUE(last == 2 || last == 3) << states;
			// Never "new" again once connected: a restarted session is checking. Media never
			// stopped, so never disconnected either.
			for (size_t i = states_before; i < session.events.states.size(); ++i) {
				EXPECT_NE(session.events.states[i], 0) << states;
				EXPECT_NE(session.events.states[i], 5) << states;
			}
		}
		relmux_telemetry_t t = {};
		ASSERT_EQ(relmux_peer_get_telemetry(session.peer, &t), RELMUX_OK);
		EXPECT_TRUE(t.ice_state == 2 || t.ice_state == 3);
		phone_ufrag = new_phone_ufrag;
	}
	for (int r : session.relay.Results())
		EXPECT_EQ(r, RELMUX_OK);
	session.Close();
	EXPECT_EQ(session.events.late_callbacks.load(), 0);
	EXPECT_TRUE(log_.Errors().empty());
}

int Shell(const std::string &command)
{
	return std::system(command.c_str());
}

// The phone, in a network namespace of its own joined to the test's by a veth pair, moves to a
// new address and restarts ICE: its candidates for the new address reach the peer, the session
// moves over, and media comes back.
TEST_F(PeerChromium, IceRestartFollowsThePhoneToANewAddress)
{
	PhoneProcess phone(true);
	ASSERT_TRUE(phone.Ready()) << "Chromium did not start";
	const std::string pid = std::to_string(phone.Pid());
	const std::string in_phone = "nsenter -t " + pid + " -n ";
	struct Link {
		~Link() { Shell("ip link del nvice0 2>/dev/null"); }
	} link;
	ASSERT_EQ(Shell("ip link add nvice0 type veth peer name nvice1 netns " + pid), 0);
	// This end is on both networks the phone uses.
	ASSERT_EQ(Shell("ip addr add 10.77.0.1/24 dev nvice0 && ip addr add 10.78.0.1/24 dev nvice0 && "
			"ip link set nvice0 up"),
		  0);
	ASSERT_EQ(Shell(in_phone + "ip addr add 10.77.0.2/24 dev nvice1"), 0);
	ASSERT_EQ(Shell(in_phone + "ip link set nvice1 up"), 0);

	PhoneSession session(phone);
	session.forward_tcp_candidates = false;
	ASSERT_TRUE(session.StartPhone());
	relmux_peer_config_t config = session.events.Config();
	config.on_audio = &PeerEvents::OnAudio;
	ASSERT_TRUE(session.Answer(rt_, config));
	ASSERT_TRUE(session.WaitConnected()) << "ICE did not connect";
	ASSERT_TRUE(session.WaitUnits(30)) << "no H.264 access units";
	ASSERT_TRUE(phone.WaitFor("channel-open", 10000));
	EXPECT_GT(Count(session.relay.Added(), " 10.77.0.2 "), 0);

	// The phone's address goes away and one on another network appears: nothing arrives any more.
	ASSERT_EQ(Shell(in_phone + "ip addr add 10.78.0.2/24 dev nvice1"), 0);
	ASSERT_EQ(Shell(in_phone + "ip addr del 10.77.0.2/24 dev nvice1"), 0);
	const auto gone_time = std::chrono::steady_clock::now();
	std::this_thread::sleep_for(std::chrono::milliseconds(500));
	const int stalled = session.sink->units.load();
	// Not connected while nothing arrives: disconnected in the callback and the telemetry.
	ASSERT_TRUE(session.events.WaitFor([](PeerEvents &e) { return !e.states.empty() && e.states.back() == 5; },
					   10000))
	    << "still reported connected";
	std::printf("new address: disconnected reported %.0f ms after the old address went\n",
		    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - gone_time).count());
	EXPECT_EQ(session.sink->units.load(), stalled) << "media still arrives over the old address";
	relmux_telemetry_t quiet = {};
	ASSERT_EQ(relmux_peer_get_telemetry(session.peer, &quiet), RELMUX_OK);
	EXPECT_EQ(quiet.ice_state, 5);

	session.offer_delay_ms = 150;
	const auto restart_time = std::chrono::steady_clock::now();
	ASSERT_TRUE(session.RestartIce()) << "no answer to the restart";
	const int units0 = session.sink->units.load();
	ASSERT_TRUE(session.WaitUnits(units0 + 1, 10000)) << "no media after the restart";
	const double resumed_ms =
	    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - restart_time).count();
	// The phone's encoder starts the new path at a low rate: every second brings frames. A second
	// without any counts only when the phone sent frames in it, or when nothing of ours reached it
	// on its path (our feedback on a dead path holds its sender back). With feedback arriving, a phone
	// that sends next to nothing has held its video back on an estimate of its own (Chromium can
	// probe the new path while its video sender is being rebuilt, at the sound's rate, and then keep
	// a low estimate for seconds).
	const auto phone_stats = [&phone] {
		phone.Send({{"type", "stats"}});
		return phone.WaitFor("stats", 5000).value_or(PhoneProcess::Json::object());
	};
	const auto delta = [](const PhoneProcess::Json &a, const PhoneProcess::Json &b, const char *key) {
		return b.value(key, 0) - a.value(key, 0);
	};
	const PhoneProcess::Json sent1 = phone_stats();
	const int units1 = session.sink->units.load();
	const int audio1 = session.events.audio_blocks.load();
	int slowest_second = 1 << 30;
	std::string seconds;
	PhoneProcess::Json last = sent1;
	for (int second = 0; second < 3; ++second) {
		const int before = session.sink->units.load();
		std::this_thread::sleep_for(std::chrono::seconds(1));
		const int got = session.sink->units.load() - before;
		const PhoneProcess::Json now = phone_stats();
		const int sent = delta(last, now, "framesSent");
		const int feedback = delta(last, now, "pairBytesReceived");
		last = now;
		seconds += " " + std::to_string(got) + "/" + std::to_string(sent) + "/" + std::to_string(feedback);
		slowest_second = std::min(slowest_second, got);
		EXPECT_TRUE(got > 0 || (sent < 10 && feedback > 0))
		    << "video stopped in second " << second << ": " << sent << " frames sent, " << feedback
		    << " bytes of ours reached the phone";
	}
	const int units = session.sink->units.load() - units1;
	const int audio = session.events.audio_blocks.load() - audio1;
	const PhoneProcess::Json &sent2 = last;
	std::printf("new address: media back %.0f ms after the restart offer; %d access units and %d sounding "
		    "audio blocks in the 3 s after, fewest in one second %d; the phone sent %d frames, its "
		    "estimate %.0f kbps, its video target %.0f kbps; each second frames received/sent and bytes of ours reaching the phone:%s\n",
		    resumed_ms, units, audio, slowest_second, delta(sent1, sent2, "framesSent"),
		    sent2.value("availableOutgoingBitrate", 0.0) / 1000, sent2.value("targetBitrate", 0.0) / 1000,
		    seconds.c_str());
	// Frames still in the jitter buffer at the end are the only ones not counted yet.
	EXPECT_GE(units, delta(sent1, sent2, "framesSent") - 15) << "frames the phone sent were lost";
	EXPECT_GT(audio, 0);
	EXPECT_GT(Count(session.relay.Added(), " 10.78.0.2 "), 0);

	phone.Clear();
	phone.Send({{"type", "send"}, {"text", "{\"type\":\"ctrl_ping\",\"seq\":9,\"t_send_ms\":5}"}});
	auto pong = phone.WaitFor("message", 10000);
	ASSERT_TRUE(pong) << "no pong after the restart";
	EXPECT_NE(std::string((*pong)["text"]).find("\"seq\":9,"), std::string::npos);
	relmux_telemetry_t t = {};
	ASSERT_EQ(relmux_peer_get_telemetry(session.peer, &t), RELMUX_OK);
	EXPECT_TRUE(t.ice_state == 2 || t.ice_state == 3) << t.ice_state;
	{
		std::lock_guard<std::mutex> lock(session.events.mutex);
		EXPECT_TRUE(session.events.states.back() == 2 || session.events.states.back() == 3);
	}

	// Now this end's address goes and one on a third network appears on both ends. libnice
	// gathers once per session, so the restarted session has no path: it must not say connected.
	ASSERT_EQ(Shell("ip addr add 10.79.0.1/24 dev nvice0 && ip addr del 10.78.0.1/24 dev nvice0 && "
			"ip addr del 10.77.0.1/24 dev nvice0"),
		  0);
	ASSERT_EQ(Shell(in_phone + "ip addr add 10.79.0.2/24 dev nvice1"), 0);
	ASSERT_EQ(Shell(in_phone + "ip addr del 10.78.0.2/24 dev nvice1"), 0);
	ASSERT_TRUE(session.events.WaitFor([](PeerEvents &e) { return !e.states.empty() && e.states.back() == 5; },
					   10000))
	    << "still reported connected";
	ASSERT_TRUE(session.RestartIce()) << "no answer to the restart";
	const int units2 = session.sink->units.load();
	std::this_thread::sleep_for(std::chrono::seconds(2));
	relmux_telemetry_t after = {};
	ASSERT_EQ(relmux_peer_get_telemetry(session.peer, &after), RELMUX_OK);
	const bool media = session.sink->units.load() > units2;
	std::printf("this end moved: media %s after the restart, state %d\n", media ? "back" : "gone",
		    after.ice_state);
	if (!media) {
		EXPECT_NE(after.ice_state, 2);
		EXPECT_NE(after.ice_state, 3);
		std::lock_guard<std::mutex> lock(session.events.mutex);
		EXPECT_NE(session.events.states.back(), 2);
		EXPECT_NE(session.events.states.back(), 3);
	}
	session.Close();
	EXPECT_EQ(session.events.late_callbacks.load(), 0);
}

TEST_F(PeerChromium, PortRangeHoldsForEveryLocalCandidate)
{
	PhoneSession session(*phone_);
	ASSERT_TRUE(session.StartPhone());
	relmux_peer_config_t config = session.events.Config();
	config.udp_port_min = 51000;
	config.udp_port_max = 51010;
	ASSERT_TRUE(session.Answer(rt_, config));
	ASSERT_TRUE(session.WaitConnected());
	std::this_thread::sleep_for(std::chrono::milliseconds(500));
	std::lock_guard<std::mutex> lock(session.events.mutex);
	ASSERT_FALSE(session.events.local_candidates.empty());
	for (const auto &c : session.events.local_candidates) {
		const int port = PortOf(c);
		if (c.find("tcptype active") != std::string::npos && port == 9)
			continue; // an active TCP candidate has no port of its own
		EXPECT_GE(port, 51000) << c;
		EXPECT_LE(port, 51010) << c;
	}
}

// Both directions filtered with the candidates Chromium and libnice really gather when a TURN
// server is on offer: LAN-only keeps host candidates, no-host keeps the rest.
TEST_F(PeerChromium, NetworkModesFilterRealCandidates)
{
	TurnServer turn;
	ASSERT_TRUE(turn.Listening()) << "coturn did not start";
	const std::string url = "turn:127.0.0.1:" + std::to_string(TurnServer::kPort) + "?transport=udp";
	const relmux_ice_server_t servers[] = {{"", nullptr, nullptr}, {url.c_str(), "test", "secret"}};
	PhoneProcess::Json phone_options = {
	    {"iceServers", {{{"urls", url}, {"username", "test"}, {"credential", "secret"}}}}};
	struct Case {
		int mode;
		int path_type;
	};
	for (const Case c : {Case{1, 1}, Case{2, 4}}) {
		SCOPED_TRACE(c.mode);
		std::unique_ptr<PhoneSession> attempt;
		// Checks through the relay travel four legs via coturn; on a heavily loaded machine
		// they can run out of retransmissions. That is not what this test is about: one more
		// session then, said in the output.
		for (int tries = 0; tries < 2; ++tries) {
			attempt = std::make_unique<PhoneSession>(*phone_);
			attempt->forward_tcp_candidates = false; // each mode's path below is a UDP one
			ASSERT_TRUE(attempt->StartPhone(phone_options));
			relmux_peer_config_t config = attempt->events.Config(c.mode);
			config.ice_servers = servers;
			config.ice_server_count = 2;
			ASSERT_TRUE(attempt->Answer(rt_, config));
			if (attempt->WaitConnected())
				break;
			std::lock_guard<std::mutex> lock(attempt->events.mutex);
			std::string states;
			for (int st : attempt->events.states)
				states += std::to_string(st) + " ";
			std::printf("mode %d: ICE did not connect (states %s, %zu local candidates)\n", c.mode,
				    states.c_str(), attempt->events.local_candidates.size());
			ASSERT_LT(tries, 1) << "ICE did not connect";
		}
		PhoneSession &session = *attempt;
		ASSERT_TRUE(session.WaitUnits(3));
		// A check that beats the phone's trickled candidate makes the remote end peer-reflexive
		// for a while; the type follows once the candidate itself arrives.
		relmux_telemetry_t t = {};
		for (int i = 0; i < 20 && t.path_type != c.path_type; ++i) {
			relmux_peer_get_telemetry(session.peer, &t);
			std::this_thread::sleep_for(std::chrono::milliseconds(550));
		}
		EXPECT_EQ(t.path_type, c.path_type);
		for (int i = 0; c.mode == 2 && i < 100 && Count(session.relay.Added(), "typ relay") == 0; ++i)
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
		const auto remote = session.relay.Added();
		{
			std::lock_guard<std::mutex> lock(session.events.mutex);
			const auto &local = session.events.local_candidates;
			ASSERT_FALSE(local.empty());
			const int local_host = Count(local, "typ host");
			if (c.mode == 1) {
				EXPECT_EQ(local_host, int(local.size()));
			} else {
				EXPECT_EQ(local_host, 0);
				EXPECT_GT(Count(local, "typ relay"), 0);
			}
		}
		// The phone offered host and relay candidates; each mode took only its own kind.
		EXPECT_GT(Count(remote, "typ host"), 0);
		if (c.mode == 2) {
			EXPECT_GT(Count(remote, "typ relay"), 0);
		}
		for (int r : session.relay.Results())
			EXPECT_EQ(r, RELMUX_OK);
		session.Close();
	}
}

TEST_F(PeerChromium, NotSdpFailsWithOneErrorLine)
{
	PhoneSession session(*phone_);
	session.offer = "this is not a session description";
	EXPECT_FALSE(session.Answer(rt_, session.events.Config()));
	EXPECT_EQ(session.answer_result, RELMUX_ERR_SDP);
	EXPECT_EQ(log_.Errors().size(), 1u);
}

bool Eventually(const std::function<bool()> &done, int timeout_ms = 20000)
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	while (!done()) {
		if (std::chrono::steady_clock::now() > deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return true;
}

// The port of each m-line, in order.
std::vector<int> MediaPorts(const std::string &sdp)
{
	std::vector<int> ports;
	std::istringstream in(sdp);
	for (std::string line; std::getline(in, line);)
		if (line.rfind("m=", 0) == 0)
			ports.push_back(std::atoi(line.c_str() + line.find(' ') + 1));
	return ports;
}

// The direction line of the first video m-line.
std::string VideoDirection(const std::string &sdp)
{
	std::istringstream in(sdp);
	bool video = false;
	for (std::string line; std::getline(in, line);) {
		if (!line.empty() && line.back() == '\r')
			line.pop_back();
		if (line.rfind("m=", 0) == 0) {
			if (video)
				break;
			video = line.rfind("m=video", 0) == 0;
		} else if (video && (line == "a=inactive" || line == "a=recvonly" || line == "a=sendrecv" ||
				     line == "a=sendonly")) {
			return line;
		}
	}
	return "";
}

// An offer without H.264 we can receive is answered with its video turned away: the phone's video
// line is the one its bundle runs on, so it stays, inactive. Chromium takes that answer. Chromium offers no High profile and always packetization-mode 1: those offers are
// its own with the H.264 parameters rewritten, and are only answered.
TEST_F(PeerChromium, OfferWithoutReceivableH264GetsItsVideoDeclined)
{
	struct Case {
		const char *name;
		PhoneProcess::Json options;
		const char *key;
		const char *value;
	};
	const Case cases[] = {
	    {"High profile only", PhoneProcess::Json::object(), "profile-level-id", "64001f"},
	    {"packetization-mode 0 only", PhoneProcess::Json::object(), "packetization-mode", "0"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		PhoneSession session(*phone_);
		ASSERT_TRUE(session.StartPhone(c.options));
		session.offer = RewriteParam(session.offer, c.key, c.value);
		ASSERT_TRUE(session.Answer(rt_, session.events.Config()));
		EXPECT_EQ(MediaPorts(session.answer), (std::vector<int>{9, 9, 9})) << session.answer;
		EXPECT_EQ(VideoDirection(session.answer), "a=inactive") << session.answer;
		EXPECT_TRUE(log_.Errors().empty());
	}
}

// Destroying the peer tells the phone (DTLS close_notify): its DTLS transport and its control
// channel close at once instead of when its checks of the path run out. (Chromium keeps its
// connection state "connected" over a closed DTLS transport until ICE gives up, some six seconds
// later, with or without the close; that figure is not waited for here.)
TEST_F(PeerChromium, PhoneLearnsOfDestroyAtOnce)
{
	PhoneSession session(*phone_);
	ASSERT_TRUE(session.StartPhone());
	ASSERT_TRUE(session.Answer(rt_, session.events.Config()));
	ASSERT_TRUE(session.WaitUnits(3)) << "no media";
	ASSERT_TRUE(phone_->WaitFor("channel-open", 10000));
	auto wait_state = [](const char *type, const std::string &until, int timeout_ms) {
		for (;;) {
			auto e = phone_->WaitFor(type, timeout_ms);
			if (!e || (*e)["state"] == until)
				return bool(e);
		}
	};
	ASSERT_TRUE(wait_state("dtls", "connected", 10000)) << "the phone's DTLS never came up";
	phone_->OnCandidate(nullptr);
	session.relay.Detach();
	const auto t0 = std::chrono::steady_clock::now();
	relmux_peer_destroy(session.peer);
	const auto t1 = std::chrono::steady_clock::now();
	session.events.destroyed = true;
	session.peer = nullptr;
	const bool dtls_closed = wait_state("dtls", "closed", 5000);
	const auto t2 = std::chrono::steady_clock::now();
	const bool channel_closed = bool(phone_->WaitFor("channel-closed", 2000));
	const auto t3 = std::chrono::steady_clock::now();
	using ms = std::chrono::duration<double, std::milli>;
	std::printf("destroy took %.1f ms; after destroy began the phone's DTLS transport was closed at %.1f ms, "
		    "its control channel at %.1f ms\n",
		    ms(t1 - t0).count(), ms(t2 - t0).count(), ms(t3 - t0).count());
	EXPECT_TRUE(dtls_closed) << "the phone's DTLS transport did not learn of the end";
	EXPECT_TRUE(channel_closed) << "the phone's control channel stayed open";
	phone_->Send({{"type", "stop"}});
	phone_->WaitFor("stopped", 10000);
	phone_->Clear();
}

// Chromium offering VP8 only: the answer turns its video away and takes its sound and control
// channel, which work. The phone's next offer brings H.264 on the same line, is answered, and its
// frames arrive.
TEST_F(PeerChromium, Vp8OnlyOfferStreamsSoundUntilH264IsOffered)
{
	PhoneSession session(*phone_);
	session.forward_tcp_candidates = false;
	relmux_peer_config_t config = session.events.Config();
	config.on_audio = [](void *user, const float *const *, size_t, size_t, int32_t) {
		++static_cast<PeerEvents *>(user)->audio_blocks;
	};
	ASSERT_TRUE(session.StartPhone({{"codec", "vp8"}}));
	ASSERT_TRUE(session.Answer(rt_, config)) << "result " << session.answer_result;
	EXPECT_EQ(MediaPorts(session.answer), (std::vector<int>{9, 9, 9})) << session.answer;
	EXPECT_EQ(VideoDirection(session.answer), "a=inactive") << session.answer;
	EXPECT_EQ(session.answer.find("H264"), std::string::npos);
	ASSERT_TRUE(session.WaitConnected()) << "ICE did not connect";
	ASSERT_TRUE(Eventually([&] { return session.events.audio_blocks >= 100; })) << "no sound through on_audio";
	ASSERT_TRUE(phone_->WaitFor("channel-open", 10000));
	phone_->Send({{"type", "send"}, {"text", "{\"type\":\"ctrl_ping\",\"seq\":3,\"t_send_ms\":5}"}});
	auto pong = phone_->WaitFor("message", 10000);
	ASSERT_TRUE(pong);
	EXPECT_TRUE(IsPong((*pong)["text"], "{\"type\":\"ctrl_pong\",\"seq\":3,\"t_send_ms\":5,\"receiver_jitter_buffer_ms\":"))
	    << (*pong)["text"];
	EXPECT_EQ(session.sink->units.load(), 0);

	// The phone's next offer brings H.264 on the same line: answered, and its frames arrive.
	phone_->Send({{"type", "reoffer"}});
	auto reoffer = phone_->WaitFor("offer", 20000);
	ASSERT_TRUE(reoffer);
	const std::string offer = (*reoffer)["sdp"];
	char *text = nullptr;
	ASSERT_EQ(relmux_peer_set_remote_offer_and_create_answer(session.peer, offer.c_str(), &text), RELMUX_OK)
	    << offer;
	const std::string answer = text;
	relmux_free_string(text);
	EXPECT_EQ(MediaPorts(answer), (std::vector<int>{9, 9, 9})) << answer;
	EXPECT_EQ(VideoDirection(answer), "a=recvonly") << answer;
	phone_->Send({{"type", "answer"}, {"sdp", answer}});
	ASSERT_TRUE(session.WaitUnits(30)) << "no H.264 access units after the offer that brought H.264";
	const int blocks = session.events.audio_blocks;
	EXPECT_TRUE(Eventually([&] { return session.events.audio_blocks >= blocks + 50; })) << "sound stopped";
	EXPECT_TRUE(log_.Errors().empty());
	session.Close();
	EXPECT_EQ(session.events.late_callbacks.load(), 0);
}

TEST_F(PeerChromium, DestroyWhileStreamingFiftyTimes)
{
	int baseline = -1;
	for (int i = 0; i < 51; ++i) {
		SCOPED_TRACE(i);
		PhoneSession session(*phone_);
		ASSERT_TRUE(session.StartPhone());
		ASSERT_TRUE(session.Answer(rt_, session.events.Config()));
		ASSERT_TRUE(session.WaitUnits(3)) << "no media";
		session.Close();
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		EXPECT_EQ(session.events.late_callbacks.load(), 0);
		EXPECT_EQ(session.sink->late.load(), 0);
		if (i == 0)
			baseline = ThreadCount(); // after GStreamer's process-wide threads exist
	}
	// Idle pool threads of GLib may take a moment to retire.
	int now = ThreadCount();
	for (int i = 0; i < 100 && now > baseline; ++i) {
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
		now = ThreadCount();
	}
	EXPECT_LE(now, baseline);
}

} // namespace

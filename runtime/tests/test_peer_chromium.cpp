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

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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
	EXPECT_EQ(t.rtt_ms, 0.0) << "GStreamer has no round-trip time for a receive-only peer";
	EXPECT_TRUE(t.ice_state == 2 || t.ice_state == 3);

	session.Close();
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	EXPECT_EQ(session.events.late_callbacks.load(), 0);
	EXPECT_EQ(session.sink->late.load(), 0);
	EXPECT_TRUE(log_.Errors().empty());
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
	// The phone's encoder starts the new path at a low rate: every second brings frames.
	const int units1 = session.sink->units.load();
	const int audio1 = session.events.audio_blocks.load();
	int slowest_second = 1 << 30;
	for (int second = 0; second < 3; ++second) {
		const int before = session.sink->units.load();
		std::this_thread::sleep_for(std::chrono::seconds(1));
		slowest_second = std::min(slowest_second, session.sink->units.load() - before);
	}
	const int units = session.sink->units.load() - units1;
	const int audio = session.events.audio_blocks.load() - audio1;
	std::printf("new address: media back %.0f ms after the restart offer; %d access units and %d sounding "
		    "audio blocks in the 3 s after, fewest in one second %d\n",
		    resumed_ms, units, audio, slowest_second);
	EXPECT_GT(slowest_second, 0) << "video stopped";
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

TEST_F(PeerChromium, RefusedOffersFailWithOneErrorLine)
{
	// Chromium offers no High profile and always packetization-mode 1: those offers are its own
	// with the H.264 parameters rewritten.
	struct Case {
		const char *name;
		PhoneProcess::Json options;
		const char *key;
		const char *value;
		bool not_sdp;
	};
	const Case cases[] = {
	    {"not SDP", PhoneProcess::Json::object(), "", "", true},
	    {"VP8 only", {{"codec", "vp8"}}, "", "", false},
	    {"High profile only", PhoneProcess::Json::object(), "profile-level-id", "64001f", false},
	    {"packetization-mode 0 only", PhoneProcess::Json::object(), "packetization-mode", "0", false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		PhoneSession session(*phone_);
		if (c.not_sdp)
			session.offer = "this is not a session description";
		else
			ASSERT_TRUE(session.StartPhone(c.options));
		if (*c.key)
			session.offer = RewriteParam(session.offer, c.key, c.value);
		log_.Clear();
		EXPECT_FALSE(session.Answer(rt_, session.events.Config()));
		EXPECT_EQ(session.answer_result, RELMUX_ERR_SDP);
		EXPECT_EQ(log_.Errors().size(), 1u);
		if (!c.not_sdp) {
			phone_->Send({{"type", "stop"}});
			phone_->WaitFor("stopped", 10000);
		}
	}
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

/*
 * Tests a decoder that sends H.264 inputs to a hardware layer and falls back to a software
 * decoder. The tests check when it gives up the hardware, how it matches output pictures back to
 * queued input metadata, and how it copies pictures out. Every FakeLayer the decoder builds shares
 * one Script with the test. The test fills the Script's fields and deques before Configure or
 * Decode; each ProcessInput or ProcessOutput call takes the front entry, or a default when the
 * deque is empty, and counters record what the decoder asked for. Pictures reach the Collector
 * through the registered callback, and FakeSoftware logs what falls to software, so outputs must
 * be queued before the Decode expected to drain them.
 */
#include "decode/hybrid_mf_h264_decoder.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace relmux {

// Calls the hardware steps directly where the public operations cannot reach an edge.
struct HybridDecoderProbe {
	static int32_t DecodeWithMf(HybridMfH264Decoder &d, const EncodedImage &in) { return d.DecodeWithMf(in); }
	// Lists the RTP timestamps of the queued metadata in queue order; the tests read the front as
	// the oldest entry.
	static std::vector<uint32_t> QueuedRtp(const HybridMfH264Decoder &d)
	{
		std::vector<uint32_t> out;
		for (const auto &e : d.pending_metadata_)
			out.push_back(e.rtp_timestamp);
		return out;
	}
};

namespace {

// What one ProcessOutput call answers.
struct OutputStep {
	// kSurface answers through Surface(), k2D through Lock2D and kPlain through Lock; kNone makes
	// ProcessOutput report kOk while handing back no sample.
	enum Kind { kSurface, k2D, kPlain, kNone };
	// Defaults to kNeedMoreInput, so a plain OutputStep{} placed in the deque ends a drain without
	// a picture.
	HwResult result = HwResult::kNeedMoreInput;
	Kind kind = kSurface;
	std::optional<int64_t> time; // sample time; none = unreadable
	uint32_t surface_w = 0, surface_h = 0;
	int32_t pitch = 0;                   // 2-D path; negative for bottom-up
	size_t plain_length = 0;             // plain path
	std::vector<HwOutputType> new_types; // on kStreamChange
	// Base value for the luma pattern: row r holds luma + r % 16, which lets a test tell the first
	// and last rows apart.
	uint8_t luma = 0x40;
};

// Shared by the test and every layer the decoder creates, so settings survive a layer being
// rebuilt by Configure.
struct Script {
	bool start_ok = true;
	bool input_type_ok = true;
	// One output type; the tests treat its flag as NV12 and its size as the frame size.
	std::vector<HwOutputType> types = {{true, 1280, 720}};
	// The flag marks that the layer supplies output samples itself; when it is false the decoder
	// calls CreateOutputSample with a size that depends on the second field, as the copy table
	// shows.
	HwOutputStreamInfo info{true, 0};
	bool prepare_fails = false;
	bool create_output_fails = false;
	std::deque<HwResult> input_results; // empty: kOk
	std::deque<OutputStep> outputs;     // empty: kNeedMoreInput

	// What happened.
	int layers_made = 0;
	int starts = 0;
	int end_streaming = 0;
	int process_inputs = 0;
	int process_outputs = 0;
	// Width and height of each staging copy made, which shows whether the decoder reused one.
	std::vector<std::pair<uint32_t, uint32_t>> staging_made;
	// Byte count of each CreateOutputSample request.
	std::vector<size_t> output_samples_made;
	std::vector<uint8_t> last_input;
};

// Serves as both the output sample and its device surface, so Surface() can return itself and
// FakeStaging can cast the surface back to read the step.
class FakeSample final : public HwOutputSample, public HwSurface {
public:
	FakeSample(OutputStep step, int32_t frame_w, int32_t frame_h) : step_(std::move(step)), w_(frame_w), h_(frame_h)
	{
		if (step_.kind == OutputStep::k2D) {
			const size_t pitch = static_cast<size_t>(std::abs(step_.pitch));
			// Sizes the 2-D buffer from the pitch's magnitude as luma, plus half-height chroma,
			// plus one spare row; pitch 1536 at 720 rows gives 1536 * 1080 + 1536 = 1,660,416
			// bytes.
			bytes_.assign(pitch * h_ * 3 / 2 + pitch, 0);
			Fill(bytes_.data(), pitch, h_);
		} else if (step_.kind == OutputStep::kPlain) {
			bytes_.assign(step_.plain_length, 0);
			// Only a buffer long enough for a whole w * h * 3 / 2 frame gets the pattern; at
			// 1280x720 that is 1,382,400 bytes, so a buffer one byte shorter stays zero.
			if (step_.plain_length >= static_cast<size_t>(w_) * h_ * 3 / 2)
				Fill(bytes_.data(), w_, h_);
		}
	}
	// Luma rows hold luma + row, chroma rows 0x80.
	void Fill(uint8_t *base, size_t pitch, int rows) const
	{
		for (int r = 0; r < rows; ++r)
			memset(base + r * pitch, step_.luma + r % 16, pitch);
		// Chroma follows the luma rows directly and spans rows / 2 rows of the same pitch.
		memset(base + rows * pitch, 0x80, pitch * (rows / 2));
	}
	bool GetSampleTime(int64_t *time) const override
	{
		// An empty time stands for a sample time that cannot be read; the matching test expects
		// the decoder to give such a picture to the oldest queued entry.
		if (!step_.time)
			return false;
		*time = *step_.time;
		return true;
	}
	bool MakeContiguous() override { return true; }
	const HwSurface *Surface() const override { return step_.kind == OutputStep::kSurface ? this : nullptr; }
	bool Lock2D(const uint8_t **scan0, int32_t *pitch) override
	{
		if (step_.kind != OutputStep::k2D)
			return false;
		*scan0 = bytes_.data();
		*pitch = step_.pitch;
		return true;
	}
	bool Lock(const uint8_t **data, size_t *length) override
	{
		if (step_.kind != OutputStep::kPlain)
			return false;
		*data = bytes_.data();
		*length = bytes_.size();
		return true;
	}
	uint32_t SurfaceWidth() const override { return step_.surface_w; }
	uint32_t SurfaceHeight() const override { return step_.surface_h; }
	const OutputStep &step() const { return step_; }

private:
	OutputStep step_;
	int32_t w_, h_;
	std::vector<uint8_t> bytes_;
};

// Gives the staging copy a pitch 64 bytes wider than its width, 1344 for 1280, so the row pitch
// and the width differ.
class FakeStaging final : public HwStaging {
public:
	FakeStaging(uint32_t w, uint32_t h)
	    : w_(w), h_(h), pitch_(w + 64), bytes_(static_cast<size_t>(pitch_) * h * 3 / 2)
	{
	}
	bool CopyAndMap(const HwSurface &surface, const uint8_t **data, int32_t *row_pitch) override
	{
		// Every surface in these tests is a FakeSample, which is what makes this downcast hold.
		const auto &sample = static_cast<const FakeSample &>(surface);
		// Writes the same pattern as FakeSample::Fill, so the surface path delivers the same luma
		// and chroma values as the buffer paths.
		for (uint32_t r = 0; r < h_; ++r)
			memset(bytes_.data() + r * pitch_, sample.step().luma + r % 16, pitch_);
		memset(bytes_.data() + static_cast<size_t>(h_) * pitch_, 0x80, static_cast<size_t>(pitch_) * (h_ / 2));
		*data = bytes_.data();
		*row_pitch = static_cast<int32_t>(pitch_);
		return true;
	}
	void Unmap() override {}

private:
	uint32_t w_, h_, pitch_;
	std::vector<uint8_t> bytes_;
};

// Built by the Rig's factory each time the decoder needs a layer; every call reads from or records
// into the shared Script.
class FakeLayer final : public HardwareDecoderLayer {
public:
	explicit FakeLayer(std::shared_ptr<Script> s) : s_(std::move(s)) { ++s_->layers_made; }
	bool Start() override
	{
		++s_->starts;
		return s_->start_ok;
	}
	bool SetInputType(int32_t, int32_t) override { return s_->input_type_ok; }
	HwResult GetOutputAvailableType(uint32_t index, HwOutputType *type) override
	{
		if (index >= s_->types.size())
			return HwResult::kNoMoreTypes;
		*type = s_->types[index];
		return HwResult::kOk;
	}
	bool SetOutputType(const HwOutputType &type) override
	{
		// Keeps the chosen type, so samples built later get its width and height.
		current_ = type;
		return true;
	}
	bool GetOutputStreamInfo(HwOutputStreamInfo *info) override
	{
		*info = s_->info;
		return true;
	}
	void BeginStreaming() override {}
	void EndStreaming() override { ++s_->end_streaming; }
	uint8_t *PrepareInput(size_t size) override
	{
		if (s_->prepare_fails)
			return nullptr;
		// The decoder writes its input into this buffer before ProcessInput, which copies the
		// first size bytes into last_input.
		input_.resize(size);
		return input_.data();
	}
	HwResult ProcessInput(size_t size, int64_t) override
	{
		++s_->process_inputs;
		s_->last_input.assign(input_.begin(), input_.begin() + size);
		if (s_->input_results.empty())
			return HwResult::kOk;
		HwResult r = s_->input_results.front();
		s_->input_results.pop_front();
		return r;
	}
	std::unique_ptr<HwOutputSample> CreateOutputSample(size_t bytes) override
	{
		// Records the requested size; the returned sample is of kind kNone and is replaced when
		// ProcessOutput has a picture to give.
		s_->output_samples_made.push_back(bytes);
		if (s_->create_output_fails)
			return nullptr;
		OutputStep plain;
		plain.kind = OutputStep::kNone;
		return std::make_unique<FakeSample>(plain, current_.width, current_.height);
	}
	HwResult ProcessOutput(std::unique_ptr<HwOutputSample> *sample) override
	{
		++s_->process_outputs;
		if (s_->outputs.empty())
			return HwResult::kNeedMoreInput;
		OutputStep step = s_->outputs.front();
		s_->outputs.pop_front();
		// A stream change swaps the type list before returning, so the decoder's next
		// GetOutputAvailableType calls see the new types.
		if (step.result == HwResult::kStreamChange)
			s_->types = step.new_types;
		if (step.result != HwResult::kOk)
			return step.result;
		// kOk with kNone is a success that leaves the sample empty.
		if (step.kind == OutputStep::kNone)
			sample->reset();
		else
			*sample = std::make_unique<FakeSample>(step, current_.width, current_.height);
		return HwResult::kOk;
	}
	std::unique_ptr<HwStaging> CreateStaging(uint32_t w, uint32_t h) override
	{
		s_->staging_made.emplace_back(w, h);
		return std::make_unique<FakeStaging>(w, h);
	}

private:
	std::shared_ptr<Script> s_;
	HwOutputType current_;
	std::vector<uint8_t> input_;
};

// Stands for the software decoder: counts what it gets and answers with a small I420 frame.
class FakeSoftware final : public VideoDecoder {
public:
	// Shared with the test, so the entries stay readable after the decoder takes ownership of
	// FakeSoftware.
	struct Log {
		std::vector<uint32_t> decoded;
		std::vector<bool> missing;
		int configures = 0;
		int releases = 0;
	};
	explicit FakeSoftware(std::shared_ptr<Log> log) : log_(std::move(log)) {}
	bool Configure(const Settings &) override
	{
		++log_->configures;
		return true;
	}
	// Forwards with missing set to false, so both overloads log the same way.
	int32_t Decode(const EncodedImage &in, int64_t) override { return Decode(in, false, 0); }
	int32_t Decode(const EncodedImage &in, bool missing, int64_t) override
	{
		// Logged before the callback check, so an input counts as sent to software even when no
		// frame comes back.
		log_->decoded.push_back(in.rtp_timestamp);
		log_->missing.push_back(missing);
		if (!callback_)
			return kVideoCodecUninitialized;
		VideoFrame f;
		f.buffer = MakeI420Buffer(16, 16);
		f.rtp_timestamp = in.rtp_timestamp;
		// Carries the input's timestamp and rotation through, so the tests can check them on
		// software frames.
		f.rotation = in.rotation;
		callback_->Decoded(f);
		return kVideoCodecOk;
	}
	int32_t RegisterDecodeCompleteCallback(DecodedImageCallback *cb) override
	{
		callback_ = cb;
		return 0;
	}
	int32_t Release() override
	{
		++log_->releases;
		return 0;
	}
	// The hybrid reports this name while software handles its inputs.
	DecoderInfo GetDecoderInfo() const override { return {"FFmpeg", false}; }

private:
	std::shared_ptr<Log> log_;
	DecodedImageCallback *callback_ = nullptr;
};

// The luma of the first and last rows and the first chroma byte are enough to check plane order
// and row stride after a copy.
struct Delivered {
	uint32_t rtp;
	int rotation;
	std::optional<ColorSpace> cs;
	VideoFrameBuffer::Type type;
	int w, h;
	uint8_t luma0, luma_last_row, chroma0;
};

struct Collector final : DecodedImageCallback {
	std::vector<Delivered> frames;
	void Decoded(VideoFrame &f) override
	{
		const VideoFrameBuffer *b = f.buffer.get();
		// The last row starts at (height - 1) * stride(0); for 720 rows with stride 1280 that is
		// 719 * 1280 = 920,320.
		frames.push_back({f.rtp_timestamp, f.rotation, f.color_space, b->type(), b->width(), b->height(),
				  b->data(0)[0], b->data(0)[static_cast<size_t>(b->height() - 1) * b->stride(0)],
				  b->data(1)[0]});
	}
};

struct Rig {
	std::shared_ptr<Script> script = std::make_shared<Script>();
	std::shared_ptr<FakeSoftware::Log> sw = std::make_shared<FakeSoftware::Log>();
	Collector collector;
	std::unique_ptr<HybridMfH264Decoder> decoder;
	// The same bytes go out with every input; tests compare last_input against them.
	std::vector<uint8_t> bytes{0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x65, 0x88};

	explicit Rig(bool register_callback = true)
	{
		// Copies the shared pointer so the factory lambda captures it by value, and every layer it
		// builds shares this Script.
		auto s = script;
		decoder = std::make_unique<HybridMfH264Decoder>(std::make_unique<FakeSoftware>(sw),
								[s] { return std::make_unique<FakeLayer>(s); });
		// Leaving the callback out lets a test reach the no-callback abandon case.
		if (register_callback)
			decoder->RegisterDecodeCompleteCallback(&collector);
	}
	EncodedImage Input(uint32_t rtp, int rotation = 0)
	{
		EncodedImage in;
		in.data = bytes.data();
		in.size = bytes.size();
		in.rtp_timestamp = rtp;
		in.rotation = rotation;
		return in;
	}
	// A surface picture for the input with this RTP timestamp.
	static OutputStep Picture(uint32_t rtp, uint32_t sw = 1280, uint32_t sh = 720)
	{
		OutputStep step;
		step.result = HwResult::kOk;
		// Stamped with the same 100 ns time the decoder derives from this RTP timestamp, so it
		// matches that input's queued entry exactly.
		step.time = HybridMfH264Decoder::SampleTimeFor(rtp);
		step.surface_w = sw;
		step.surface_h = sh;
		return step;
	}
	std::string Name() const { return decoder->GetDecoderInfo().implementation_name; }
};

TEST(HybridDecoder, SampleTimeIs100nsUnits)
{
	// RTP ticks at 90 kHz and sample time counts 100 ns units, so the factor is 10,000,000 /
	// 90,000 = 1000 / 9; the largest 32-bit timestamp gives 4,294,967,295,000 / 9 =
	// 477,218,588,333 after truncation, a product that needs 64 bits.
	EXPECT_EQ(HybridMfH264Decoder::SampleTimeFor(90000), 10000000);
	EXPECT_EQ(HybridMfH264Decoder::SampleTimeFor(0), 0);
	EXPECT_EQ(HybridMfH264Decoder::SampleTimeFor(0xffffffffu), static_cast<int64_t>(4294967295LL * 1000 / 9));
	EXPECT_EQ(HybridMfH264Decoder::SampleTimeFor(0xffffffffu), 477218588333LL);
}

TEST(HybridDecoder, WithoutHardwareEveryFrameDecodesInSoftware)
{
	Rig rig;
	// A layer that fails Start still leaves Configure succeeding through software alone.
	rig.script->start_ok = false;
	EXPECT_TRUE(rig.decoder->Configure({}));
	EXPECT_FALSE(rig.decoder->HardwareRunning());
	for (uint32_t i = 0; i < 5; ++i)
		EXPECT_EQ(rig.decoder->Decode(rig.Input(i * 3000), 0), 0);
	EXPECT_EQ(rig.sw->decoded.size(), 5u);
	EXPECT_EQ(rig.collector.frames.size(), 5u);
	EXPECT_EQ(rig.Name(), "FFmpeg");
	EXPECT_FALSE(rig.decoder->GetDecoderInfo().is_hardware_accelerated);
	// The layer never sees input once its start has failed.
	EXPECT_EQ(rig.script->process_inputs, 0);
}

TEST(HybridDecoder, NoSoftwareDecoderAndNoHardware)
{
	auto script = std::make_shared<Script>();
	script->start_ok = false;
	HybridMfH264Decoder decoder(nullptr, [script] { return std::make_unique<FakeLayer>(script); });
	// With neither path available, Configure fails and Decode answers -1.
	EXPECT_FALSE(decoder.Configure({}));
	EXPECT_EQ(decoder.GetDecoderInfo().implementation_name, HybridMfH264Decoder::kSoftwareName);
	std::vector<uint8_t> bytes{0, 0, 1, 0x65};
	EncodedImage in;
	in.data = bytes.data();
	in.size = bytes.size();
	EXPECT_EQ(decoder.Decode(in, 0), -1);
}

TEST(HybridDecoder, HardwareDecodesAndNamesItself)
{
	Rig rig;
	ASSERT_TRUE(rig.decoder->Configure({}));
	EXPECT_TRUE(rig.decoder->HardwareRunning());
	// The name reports software until a hardware picture has been delivered.
	EXPECT_EQ(rig.Name(), "FFmpeg"); // nothing decoded yet
	for (uint32_t i = 0; i < 4; ++i) {
		// Queued before each Decode, so each input's picture comes out within the same call.
		rig.script->outputs.push_back(Rig::Picture(i * 3000));
		EXPECT_EQ(rig.decoder->Decode(rig.Input(i * 3000, 90), 0), 0);
	}
	EXPECT_TRUE(rig.sw->decoded.empty());
	ASSERT_EQ(rig.collector.frames.size(), 4u);
	for (uint32_t i = 0; i < 4; ++i) {
		EXPECT_EQ(rig.collector.frames[i].rtp, i * 3000);
		EXPECT_EQ(rig.collector.frames[i].rotation, 90);
		EXPECT_EQ(rig.collector.frames[i].type, VideoFrameBuffer::Type::kNV12);
		EXPECT_EQ(rig.collector.frames[i].w, 1280);
		EXPECT_EQ(rig.collector.frames[i].h, 720);
	}
	EXPECT_EQ(rig.script->last_input, rig.bytes);
	EXPECT_EQ(rig.Name(), "VAAPI-H264");
	EXPECT_TRUE(rig.decoder->GetDecoderInfo().is_hardware_accelerated);
	EXPECT_EQ(rig.script->staging_made.size(), 1u); // reused while the size stays
	// Each delivered picture took its input's entry off the queue.
	EXPECT_EQ(rig.decoder->PendingMetadataCount(), 0u);
}

// Each way the hardware path gives up: that input and every later one go to software, the
// name changes, and Configure brings the hardware back.
TEST(HybridDecoder, EachAbandonCauseFallsBackAndConfigureRetries)
{
	struct Case {
		const char *what;
		void (*arrange)(Rig &);
		bool register_callback = true;
		bool empty_input = false;
	};
	// Each case breaks one hardware step; the same sequence then checks the fallback, that it
	// sticks, and that Configure undoes it.
	const Case cases[] = {
	    {"no decode-complete callback", [](Rig &) {}, false},
	    {"empty input", [](Rig &) {}, true, true},
	    {"no input buffer", [](Rig &r) { r.script->prepare_fails = true; }},
	    {"refused after a drain and one retry",
	     [](Rig &r) {
		     // The first refusal triggers a drain and one retry; the second refusal ends the
		     // hardware path.
		     r.script->input_results = {HwResult::kNotAccepting, HwResult::kNotAccepting};
	     }},
	    {"input failure", [](Rig &r) { r.script->input_results = {HwResult::kFailed}; }},
	    {"output failure while draining",
	     [](Rig &r) {
		     OutputStep s;
		     s.result = HwResult::kFailed;
		     r.script->outputs = {s};
	     }},
	    {"stream change without an NV12 type",
	     [](Rig &r) {
		     OutputStep s;
		     s.result = HwResult::kStreamChange;
		     s.new_types = {{false, 1920, 1080}};
		     r.script->outputs = {s};
	     }},
	    {"output success without a sample",
	     [](Rig &r) {
		     OutputStep s;
		     s.result = HwResult::kOk;
		     s.kind = OutputStep::kNone;
		     r.script->outputs = {s};
	     }},
	    {"no output sample can be made",
	     [](Rig &r) {
		     // With the flag false the decoder has to make its own output samples, and making one
		     // fails.
		     r.script->info = {false, 0};
		     r.script->create_output_fails = true;
	     }},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Rig rig(c.register_callback);
		c.arrange(rig);
		ASSERT_TRUE(rig.decoder->Configure({}));
		ASSERT_TRUE(rig.decoder->HardwareRunning());
		EncodedImage in = rig.Input(3000);
		if (c.empty_input)
			in.size = 0;
		rig.decoder->Decode(in, 0);
		ASSERT_EQ(rig.sw->decoded.size(), 1u); // the failing input itself, in software
		EXPECT_EQ(rig.sw->decoded[0], 3000u);
		EXPECT_FALSE(rig.decoder->HardwareRunning());
		EXPECT_EQ(rig.Name(), "FFmpeg");
		// The abandoned layer is stopped exactly once.
		EXPECT_EQ(rig.script->end_streaming, 1);

		// For good: later inputs stay in software even once the layer would work.
		*rig.script = Script{};
		rig.decoder->Decode(rig.Input(6000), 0);
		EXPECT_EQ(rig.sw->decoded.size(), 2u);
		EXPECT_EQ(rig.script->process_inputs, 0);

		// Until the next Configure, which tries the hardware again.
		ASSERT_TRUE(rig.decoder->Configure({}));
		EXPECT_TRUE(rig.decoder->HardwareRunning());
		// The no-callback case needs a callback now, or the hardware path would give up again.
		if (!c.register_callback)
			rig.decoder->RegisterDecodeCompleteCallback(&rig.collector);
		rig.script->outputs.push_back(Rig::Picture(9000));
		EXPECT_EQ(rig.decoder->Decode(rig.Input(9000), 0), 0);
		EXPECT_EQ(rig.sw->decoded.size(), 2u);
		EXPECT_EQ(rig.Name(), "VAAPI-H264");
	}
}

TEST(HybridDecoder, NotAcceptingDrainsThenRetriesOnce)
{
	Rig rig;
	ASSERT_TRUE(rig.decoder->Configure({}));
	// No outputs are queued, so this input is accepted and nothing is delivered.
	rig.decoder->Decode(rig.Input(0), 0); // its picture is still inside the decoder
	rig.script->input_results = {HwResult::kNotAccepting, HwResult::kOk};
	// The drain yields picture 0, the default step ends the drain with kNeedMoreInput, and the
	// retry is accepted and then yields picture 3000.
	rig.script->outputs = {Rig::Picture(0), OutputStep{}, Rig::Picture(3000)};
	EXPECT_EQ(rig.decoder->Decode(rig.Input(3000), 0), 0);
	EXPECT_TRUE(rig.decoder->HardwareRunning());
	EXPECT_EQ(rig.Name(), "VAAPI-H264");
	// One picture from the drain before the retry, one after the accepted input.
	ASSERT_EQ(rig.collector.frames.size(), 2u);
	EXPECT_EQ(rig.collector.frames[0].rtp, 0u);
	EXPECT_EQ(rig.collector.frames[1].rtp, 3000u);
	// The first input, the refused one and its retry.
	EXPECT_EQ(rig.script->process_inputs, 3);
	EXPECT_EQ(rig.decoder->PendingMetadataCount(), 0u);
}

TEST(HybridDecoder, QueueKeepsThe32NewestAndARefusedInputLeavesNoEntry)
{
	Rig rig;
	ASSERT_TRUE(rig.decoder->Configure({}));
	// 33 inputs with no outputs push 33 entries; the oldest, RTP 0, is dropped, leaving 1 through
	// 32.
	for (uint32_t i = 0; i < 33; ++i)
		HybridDecoderProbe::DecodeWithMf(*rig.decoder, rig.Input(i));
	auto queued = HybridDecoderProbe::QueuedRtp(*rig.decoder);
	ASSERT_EQ(queued.size(), 32u);
	EXPECT_EQ(queued.front(), 1u);
	EXPECT_EQ(queued.back(), 32u);

	Rig fresh;
	ASSERT_TRUE(fresh.decoder->Configure({}));
	HybridDecoderProbe::DecodeWithMf(*fresh.decoder, fresh.Input(1));
	HybridDecoderProbe::DecodeWithMf(*fresh.decoder, fresh.Input(2));
	fresh.script->input_results = {HwResult::kNotAccepting, HwResult::kNotAccepting};
	// Refused twice: -1 comes back and no entry for 3 stays behind.
	EXPECT_EQ(HybridDecoderProbe::DecodeWithMf(*fresh.decoder, fresh.Input(3)), -1);
	EXPECT_EQ(HybridDecoderProbe::QueuedRtp(*fresh.decoder), (std::vector<uint32_t>{1, 2}));
}

// The drain before the retry may deliver the refused input's own picture, which takes its entry
// and every older one off the queue; the refusal then has no entry of its own left to take back.
TEST(HybridDecoder, RefusedRetryAfterADrainThatTookItsEntry)
{
	const struct {
		const char *what;
		std::vector<uint32_t> queued;
		uint32_t drained;
		std::vector<uint32_t> left;
	} cases[] = {
	    {"its own picture, nothing older", {}, 3000, {}},
	    {"its own picture, older ones with it", {1000, 2000}, 3000, {}},
	    {"an older picture", {1000, 2000}, 1000, {2000}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		Rig rig;
		ASSERT_TRUE(rig.decoder->Configure({}));
		for (uint32_t rtp : c.queued)
			ASSERT_EQ(HybridDecoderProbe::DecodeWithMf(*rig.decoder, rig.Input(rtp)), 0);
		rig.script->input_results = {HwResult::kNotAccepting, HwResult::kNotAccepting};
		rig.script->outputs = {Rig::Picture(c.drained)};
		// In the last case the queue holds 1000 and 2000, and 3000 is added; the drained picture
		// 1000 removes only itself, and the refused retry takes back 3000, leaving 2000.
		EXPECT_EQ(HybridDecoderProbe::DecodeWithMf(*rig.decoder, rig.Input(3000)), -1);
		ASSERT_EQ(rig.decoder->PendingMetadataCount(), c.left.size());
		EXPECT_EQ(HybridDecoderProbe::QueuedRtp(*rig.decoder), c.left);
		ASSERT_EQ(rig.collector.frames.size(), 1u);
		EXPECT_EQ(rig.collector.frames[0].rtp, c.drained);
	}
}

TEST(HybridDecoder, BacklogOfMoreThanSixThreeTimesInARow)
{
	// Inputs 1..6 give no pictures (6 waiting). Each later input gives one picture for the
	// oldest waiting input, unless `extra` says two.
	struct Case {
		const char *what;
		std::vector<int> pictures_after; // pictures per input from the 7th on
		// Counted from 1, so the first input after the six is 7.
		size_t falls_back_at;            // 1-based input that goes to software; 0 = none
	};
	// First case: input 7 leaves 7 waiting, and inputs 8 and 9 each add one and drain one,
	// reaching 7 a third time at 9. Second: input 8 drains two, leaving 6, so inputs 9, 10 and 11
	// make the next three and 11 falls back. Third: input 9 drains two, ending at 6 waiting.
	const Case cases[] = {
	    {"7 waiting three times", {0, 1, 1}, 9},
	    {"6 in between restarts the count", {0, 2, 0, 1, 1}, 11},
	    {"7 waiting only twice", {0, 1, 2}, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Rig rig;
		ASSERT_TRUE(rig.decoder->Configure({}));
		uint32_t oldest = 1;
		size_t input = 0;
		// Six inputs, six entries waiting, no pictures yet.
		for (; input < 6; ++input)
			ASSERT_EQ(rig.decoder->Decode(rig.Input(static_cast<uint32_t>(input + 1) * 3000), 0), 0);
		for (int pictures : c.pictures_after) {
			++input;
			for (int p = 0; p < pictures; ++p)
				rig.script->outputs.push_back(Rig::Picture(oldest++ * 3000));
			rig.decoder->Decode(rig.Input(static_cast<uint32_t>(input) * 3000), 0);
			if (input == c.falls_back_at) {
				// Only the input that tripped the limit goes to software.
				EXPECT_EQ(rig.sw->decoded, std::vector<uint32_t>{static_cast<uint32_t>(input) * 3000});
				EXPECT_FALSE(rig.decoder->HardwareRunning());
			} else {
				EXPECT_TRUE(rig.sw->decoded.empty()) << input;
			}
		}
		if (c.falls_back_at == 0) {
			EXPECT_TRUE(rig.decoder->HardwareRunning());
			EXPECT_EQ(rig.decoder->PendingMetadataCount(), 6u);
		}
	}
}

TEST(HybridDecoder, StreamChangeFollowsSizeAndRemakesStaging)
{
	Rig rig;
	ASSERT_TRUE(rig.decoder->Configure({}));
	EXPECT_EQ(rig.decoder->FrameWidth(), 1280);
	rig.script->outputs = {Rig::Picture(0)};
	rig.decoder->Decode(rig.Input(0), 0);
	OutputStep change;
	change.result = HwResult::kStreamChange;
	// The first new type lacks the NV12 flag and is skipped, so the decoder picks the 1920x1088
	// one.
	change.new_types = {{false, 0, 0}, {true, 1920, 1088}};
	rig.script->outputs = {change, Rig::Picture(3000, 1920, 1088)};
	EXPECT_EQ(rig.decoder->Decode(rig.Input(3000), 0), 0);
	EXPECT_EQ(rig.decoder->FrameWidth(), 1920);
	EXPECT_EQ(rig.decoder->FrameHeight(), 1088);
	ASSERT_EQ(rig.collector.frames.size(), 2u);
	EXPECT_EQ(rig.collector.frames[1].w, 1920);
	EXPECT_EQ(rig.collector.frames[1].h, 1088);
	const std::vector<std::pair<uint32_t, uint32_t>> staging = {{1280, 720}, {1920, 1088}};
	// One staging copy per picture size.
	EXPECT_EQ(rig.script->staging_made, staging);
	EXPECT_EQ(rig.Name(), "VAAPI-H264");
}

TEST(HybridDecoder, NearestQueuedEntryWinsAndOlderOnesGo)
{
	Rig rig;
	ASSERT_TRUE(rig.decoder->Configure({}));
	// This colour space is attached only to input 3000, so it has to travel with that entry.
	ColorSpace bt601{ColorSpace::MatrixID::kSMPTE170M, ColorSpace::RangeID::kFull};
	for (uint32_t rtp : {0u, 3000u, 6000u}) {
		// Rotations 0, 90 and 180 for the three inputs, so the delivered rotation identifies the
		// entry.
		EncodedImage in = rig.Input(rtp, static_cast<int>(rtp / 3000 * 90));
		if (rtp == 3000)
			in.color_space = bt601;
		rig.decoder->Decode(in, 0);
	}
	OutputStep near = Rig::Picture(3000);
	*near.time += 1234; // matches nothing exactly; 3000 is nearest
	rig.script->outputs = {near};
	rig.decoder->Decode(rig.Input(9000), 0);
	ASSERT_EQ(rig.collector.frames.size(), 1u);
	EXPECT_EQ(rig.collector.frames[0].rtp, 3000u);
	EXPECT_EQ(rig.collector.frames[0].rotation, 90);
	EXPECT_EQ(rig.collector.frames[0].cs, bt601);
	// Entries 0 and 3000 are gone; 6000 remains, with the current input 9000 after it.
	EXPECT_EQ(HybridDecoderProbe::QueuedRtp(*rig.decoder), (std::vector<uint32_t>{6000, 9000}));

	// Half-way between 6000 and 9000: the older entry.
	OutputStep tie = Rig::Picture(6000);
	*tie.time = (HybridMfH264Decoder::SampleTimeFor(6000) + HybridMfH264Decoder::SampleTimeFor(9000)) / 2;
	// Unreadable time: the oldest entry.
	OutputStep untimed = Rig::Picture(0);
	untimed.time.reset();
	rig.script->outputs = {tie, untimed};
	rig.decoder->Decode(rig.Input(12000), 0);
	ASSERT_EQ(rig.collector.frames.size(), 3u);
	EXPECT_EQ(rig.collector.frames[1].rtp, 6000u);
	// The entry for 6000 had no colour space.
	EXPECT_FALSE(rig.collector.frames[1].cs.has_value());
	// The untimed picture went to the oldest entry left, 9000.
	EXPECT_EQ(rig.collector.frames[2].rtp, 9000u);
	EXPECT_EQ(HybridDecoderProbe::QueuedRtp(*rig.decoder), (std::vector<uint32_t>{12000}));
}

TEST(HybridDecoder, EmptyQueueUsesTheCurrentInput)
{
	Rig rig;
	ASSERT_TRUE(rig.decoder->Configure({}));
	// Both pictures carry 3000's time: the first takes the only entry, and the second finds the
	// queue empty and takes the current input's metadata.
	rig.script->outputs = {Rig::Picture(3000), Rig::Picture(3000)};
	rig.decoder->Decode(rig.Input(3000, 270), 0);
	ASSERT_EQ(rig.collector.frames.size(), 2u);
	EXPECT_EQ(rig.collector.frames[1].rtp, 3000u);
	EXPECT_EQ(rig.collector.frames[1].rotation, 270);
}

TEST(HybridDecoder, CopyPathsTable)
{
	struct Case {
		const char *what;
		OutputStep step;
		HwOutputStreamInfo info;
		bool delivered;
		size_t sample_bytes_asked; // 0: the layer provides samples
	};
	// Builds a picture step with the given kind, pitch and length, and a luma base different from
	// the default.
	auto step = [](OutputStep::Kind kind, int32_t pitch, size_t length) {
		OutputStep s = Rig::Picture(0);
		s.kind = kind;
		s.pitch = pitch;
		s.plain_length = length;
		s.luma = 0x20;
		return s;
	};
	// 1280 * 720 * 3 / 2 = 1,382,400 bytes, one whole frame at the configured size.
	const size_t full = 1280 * 720 * 3 / 2;
	// When the layer supplies no samples, a zero asked size makes the decoder request 1920 * 1080
	// * 3 / 2 = 3,110,400 bytes, and a nonzero one is requested as is; a plain buffer one byte
	// short of a frame is dropped.
	const Case cases[] = {
	    {"device surface", Rig::Picture(0), {true, 0}, true, 0},
	    {"2-D buffer", step(OutputStep::k2D, 1536, 0), {true, 0}, true, 0},
	    {"bottom-up 2-D buffer", step(OutputStep::k2D, -1536, 0), {true, 0}, true, 0},
	    {"plain buffer", step(OutputStep::kPlain, 0, full), {false, 0}, true, 1920 * 1080 * 3 / 2},
	    {"plain buffer of the asked size", step(OutputStep::kPlain, 0, full), {false, 4000000}, true, 4000000},
	    {"short plain buffer", step(OutputStep::kPlain, 0, full - 1), {false, 0}, false, 1920 * 1080 * 3 / 2},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Rig rig;
		rig.script->info = c.info;
		ASSERT_TRUE(rig.decoder->Configure({}));
		rig.script->outputs = {c.step};
		EXPECT_EQ(rig.decoder->Decode(rig.Input(0), 0), 0);
		EXPECT_EQ(rig.Name(), "VAAPI-H264"); // a dropped picture is no failure
		if (c.sample_bytes_asked) {
			ASSERT_FALSE(rig.script->output_samples_made.empty());
			EXPECT_EQ(rig.script->output_samples_made[0], c.sample_bytes_asked);
		}
		if (!c.delivered) {
			EXPECT_TRUE(rig.collector.frames.empty());
			continue;
		}
		ASSERT_EQ(rig.collector.frames.size(), 1u);
		const Delivered &f = rig.collector.frames[0];
		EXPECT_EQ(f.luma0, c.step.luma);
		// 719 % 16 is 15, so the last row reads luma + 15 whatever the row pitch.
		EXPECT_EQ(f.luma_last_row, c.step.luma + 719 % 16);
		EXPECT_EQ(f.chroma0, 0x80);
	}
}

TEST(HybridDecoder, MissingFramesGoToSoftwareWithoutLeavingHardware)
{
	Rig rig;
	ASSERT_TRUE(rig.decoder->Configure({}));
	// A missing-frame input goes to software with the flag passed on.
	rig.decoder->Decode(rig.Input(3000), true, 0);
	EXPECT_EQ(rig.sw->decoded, std::vector<uint32_t>{3000});
	EXPECT_EQ(rig.sw->missing, std::vector<bool>{true});
	EXPECT_TRUE(rig.decoder->HardwareRunning());
	// The name follows the path that decoded the latest input.
	EXPECT_EQ(rig.Name(), "FFmpeg");
	rig.script->outputs = {Rig::Picture(6000)};
	rig.decoder->Decode(rig.Input(6000), false, 0);
	EXPECT_EQ(rig.sw->decoded.size(), 1u);
	EXPECT_EQ(rig.Name(), "VAAPI-H264");
}

TEST(HybridDecoder, ReleaseLeavesSoftwareUntilConfigure)
{
	Rig rig;
	ASSERT_TRUE(rig.decoder->Configure({}));
	EXPECT_EQ(rig.decoder->Release(), 0);
	// Release reaches the software decoder once and stops the hardware.
	EXPECT_EQ(rig.sw->releases, 1);
	EXPECT_FALSE(rig.decoder->HardwareRunning());
	rig.decoder->Decode(rig.Input(3000), 0);
	EXPECT_EQ(rig.sw->decoded.size(), 1u);
	EXPECT_EQ(rig.script->process_inputs, 0);
	ASSERT_TRUE(rig.decoder->Configure({}));
	// Configure built and started a second layer.
	EXPECT_EQ(rig.script->starts, 2);
	rig.decoder.reset(); // the destructor tears down what is left
	// One stop came from Release and one from the destructor for the second layer.
	EXPECT_EQ(rig.script->end_streaming, 2);
}

TEST(Nv12BufferPool, ReusesBuffersThatMayOutliveIt)
{
	BufferRef held;
	{
		Nv12BufferPool pool;
		BufferRef first = pool.Get(64, 48);
		ASSERT_TRUE(first);
		const VideoFrameBuffer *address = first.get();
		EXPECT_EQ(first->stride(0), 64);
		EXPECT_EQ(first->stride(1), 64);
		// Chroma follows luma in one allocation, 64 * 48 = 3,072 bytes in.
		EXPECT_EQ(first->data(1), first->data(0) + 64 * 48);
		first = BufferRef();
		// With the first reference dropped, the pool hands the same buffer back at the new size.
		BufferRef again = pool.Get(32, 16); // the same buffer, resized
		EXPECT_EQ(again.get(), address);
		EXPECT_EQ(again->width(), 32);
		EXPECT_EQ(again->height(), 16);
		// The earlier buffer is still in use, so a second one is made.
		held = pool.Get(16, 16); // a second one, kept past the pool
		EXPECT_NE(held.get(), address);
	}
	// held outlives the pool; writing to it checks that the buffer stays usable.
	MutablePlane(held, 0)[0] = 1; // still valid; freed with its last reference
	EXPECT_EQ(held->data(0)[0], 1);
}

} // namespace
} // namespace relmux

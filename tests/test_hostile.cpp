// Careless and hostile input to the programs: each case ends with status 1
// and one clear line, never a signal or a wait, under a low address-space
// limit, with its inputs (and any device node) intact and no output left.
// Large cases are small files whose headers claim large sizes; FIFOs and
// device nodes are made in each test's own directory.

#include "audio-peers.h"
#include "gguf-patch.h"
#include "program-run.h"
#include "special-files.h"
#include "stub-models.h"
#include "testmodel-dit.h"
#include "testmodel-vae.h"
#include "testmodel.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// AddressSanitizer reserves terabytes of shadow memory: no limit applies there.
#if defined(__SANITIZE_ADDRESS__)
const long k_limit_kb = 0;
#else
// Far above what any of these refusals needs, far below what the faults took.
const long k_limit_kb = 1L << 20;
#endif

// Every refusal is immediate: a run still going after this long waits on something.
const int k_timeout_s = 60;

// One row of a table, filled by position in braces, so the order of the fields is the order of the
// values in every case below. The devices field has a default and comes last, which lets a case
// without a device node leave it out. A new field belongs after it, with a default of its own, or
// the existing rows change meaning.
struct Hostile {
    const char * name;
    // The whole command line as one string. Paths go in through quoted(), options and spaces as
    // plain text.
    std::string  args;
    // Looked up as a substring, so a case may give only the start of a line, end with a newline to
    // pin where the line stops, or span two consecutive lines.
    std::string  expect;                 // a line of the log
    // The contents are read before and after the run, so FIFOs and device nodes are left out here:
    // opening a FIFO that has no writer would block the test itself.
    std::vector<std::string> inputs;     // must be unchanged (regular files)
    // Also deleted before the run, so a path that a case needs in place, such as a link or a
    // device node used as the output, must not be listed.
    std::vector<std::string> outputs;    // must not exist afterwards
    // The default lets the tables end a row after outputs. A device used as output is listed here
    // and not in outputs, where it would be unlinked before the program could open it.
    std::vector<std::string> devices = {};  // nodes of make_full_device that must stay
};

// Runs every case of one program and checks what every case must hold.
void run_table(const char * program, const std::string & dir, const std::vector<Hostile> & cases,
               long limit_kb = k_limit_kb) {
    // The checks are EXPECT, not ASSERT, so one failing case still lets the later ones run.
    // SCOPED_TRACE adds the name of the case to each failure message.
    for (const Hostile & c : cases) {
        SCOPED_TRACE(c.name);
        // Snapshots in the order of c.inputs: before[i] belongs to c.inputs[i] in the comparison
        // after the run.
        std::vector<std::vector<uint8_t>> before;
        for (const std::string & in : c.inputs) before.push_back(read_bytes(in));
        // Several cases share one output path, and the directory may hold files of an earlier run.
        // Without this a leftover would be taken for output of the present case.
        for (const std::string & out : c.outputs) unlink(out.c_str());
        const ProgramRun r = run_program(program, dir, c.args, limit_kb, k_timeout_s);
        EXPECT_EQ(r.status, 1) << r.log;  // -1 would be a signal, 137 a run that waited
        // Status 1 alone could come from some other refusal; the text ties the exit to the reason
        // the case is about, or to a warning it must print on the way.
        EXPECT_NE(r.log.find(c.expect), std::string::npos) << r.log;
        // Compares whole contents, so a file truncated, rewritten or removed by the program shows
        // up. EXPECT_TRUE on the comparison reports the path instead of printing two byte vectors.
        for (size_t i = 0; i < c.inputs.size(); i++) EXPECT_TRUE(read_bytes(c.inputs[i]) == before[i]) << c.inputs[i];
        for (const std::string & out : c.outputs) EXPECT_FALSE(path_exists(out)) << out;
        for (const std::string & node : c.devices) EXPECT_TRUE(is_full_device(node)) << node;
    }
}

// Single quotes keep spaces and shell characters in a path literal. The string itself must hold no
// single quote, which would end the quoting early.
std::string quoted(const std::string & s) { return "'" + s + "'"; }

// A WAV header and `data_bytes` of zeros; `rate` as given, however absurd.
void write_wav(const std::string & path, uint32_t rate, uint16_t channels, uint32_t data_bytes) {
    // 44 bytes are the canonical header: 12 for RIFF/WAVE, 24 for the fmt chunk, 8 for the head of
    // the data chunk. With data_bytes 0 the file is the header alone, which is how the empty
    // recordings are made.
    std::vector<uint8_t> b(44 + (size_t) data_bytes, 0);
    // memcpy writes the fields at any offset without alignment trouble, in the byte order of the
    // host; WAV fields are little-endian, so the host must be too.
    auto u16 = [&](size_t at, uint16_t v) { memcpy(&b[at], &v, 2); };
    auto u32 = [&](size_t at, uint32_t v) { memcpy(&b[at], &v, 4); };
    memcpy(&b[0], "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 44 + data_bytes - 8. For 80000 bytes of data
    // that is 80036.
    u32(4, 36 + data_bytes);
    memcpy(&b[8], "WAVEfmt ", 8);
    u32(16, 16);
    // Format 1 is integer PCM, with the 16 bits per sample set below. The float recording in the
    // Vae test builds its own header with format 3.
    u16(20, 1);
    u16(22, channels);
    u32(24, rate);
    // Bytes per second, at 2 bytes a sample. At 1 Hz in stereo that is 4, so 80000 bytes of data
    // claim 20000 seconds: the length after resampling follows the claimed time, not the size of
    // the file.
    u32(28, rate * channels * 2);
    u16(32, (uint16_t) (channels * 2));
    u16(34, 16);
    memcpy(&b[36], "data", 4);
    u32(40, data_bytes);
    write_bytes(path, b);
}

// Writes exactly the characters of the string, with no terminator or newline added, so a JSON
// value built with a given count has that many bytes in the file.
void write_text(const std::string & path, const std::string & text) {
    write_bytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// Builds a small GGUF file: fill adds the keys and tensors, then the model is written and
// released. ASSERT_TRUE needs a function that returns void, and it leaves only this helper; the
// calling test records the failure and goes on.
void write_model(const std::string & path, const std::function<void(TestModel *)> & fill) {
    TestModel * tm = tm_new(7);
    fill(tm);
    ASSERT_TRUE(tm_write(tm, path.c_str()));
    tm_free(tm);
}

}  // namespace

// Each way of naming the input as the output must be refused before the input is opened for
// writing, or the model would be lost. The other cases cover shapes with a zero, a FIFO as input
// and a device as output; an ordinary run closes the test.
TEST(HostileInput, Quantize) {
    const std::string dir = audio_scratch_dir("hostile-quantize");
    const std::string in = dir + "/in.gguf";
    // Shared by the plain input and the zero-shape files, so these differ from a file that
    // quantises well only in the one added tensor.
    auto weights = [](TestModel * tm) {
        gguf_set_val_str(tm_kv(tm), "general.architecture", "melvane-dit");
        tm_tensor(tm, "decoder.layers.0.mlp.down_proj.weight", GGML_TYPE_F16, { 64, 32 });
        tm_tensor(tm, "decoder.layers.0.mlp_norm.weight", GGML_TYPE_F32, { 64 });
    };
    write_model(in, weights);
    // link and symlink fail with EEXIST when the name is taken, so links left by an earlier run go
    // first.
    unlink((dir + "/hard.gguf").c_str());
    unlink((dir + "/soft.gguf").c_str());
    // A hard link has another path but the same inode, so comparing the spelled paths cannot tell
    // that it is the input. Writing through it would change in.gguf, which is why the cases only
    // need to watch that one file.
    ASSERT_EQ(link(in.c_str(), (dir + "/hard.gguf").c_str()), 0);
    ASSERT_EQ(symlink(in.c_str(), (dir + "/soft.gguf").c_str()), 0);
    // Opening a FIFO for reading blocks until a writer comes, and no writer does here. A program
    // that opens before it checks the file type would hang until the time limit.
    ASSERT_TRUE(make_fifo(dir + "/fifo.gguf"));
    ASSERT_TRUE(make_full_device(dir + "/device.gguf"));
    // Zero rows and zero columns: nothing to quantise, once a division by zero.
    for (const char * shape : { "rows", "cols" }) {
        const std::string path = dir + "/zero-" + shape + ".gguf";
        // The tensor is written with a valid shape of 64 by 2, and the shape in the file is
        // patched afterwards, so the zero stands in a file that is otherwise well formed.
        write_model(path, [&](TestModel * tm) {
            weights(tm);
            tm_tensor(tm, "decoder.layers.0.mlp.up_proj.weight", GGML_TYPE_F16, { 64, 2 });
        });
        // The first dimension is the row length in ggml: zero rows is { 64, 0 }, zero columns { 0,
        // 64 }. The expected messages show the same shapes padded with ones to four dimensions, as
        // in [64, 0, 1, 1].
        gguf_patch_shape(path, "decoder.layers.0.mlp.up_proj.weight",
                         shape[0] == 'r' ? std::vector<int64_t>{ 64, 0 } : std::vector<int64_t>{ 0, 64 });
    }
    const std::string same = "[Quantize] Output ";
    const std::string out = dir + "/out.gguf";
    // The link cases leave outputs empty because the output names the input itself: run_table
    // would unlink the path before the run. They check in.gguf instead, whose bytes must be
    // unchanged.
    run_table("vane-quantize", dir,
              {
                  { "same path", quoted(in) + " " + quoted(in) + " Q8_0", same + in + " is the input file", { in }, {} },
                  { "other spelling", quoted(in) + " " + quoted(dir + "/./in.gguf") + " Q4_K_M",
                    same + dir + "/./in.gguf is the input file", { in }, {} },
                  { "hard link", quoted(in) + " " + quoted(dir + "/hard.gguf") + " Q8_0", same + dir + "/hard.gguf is",
                    { in }, {} },
                  { "symbolic link", quoted(in) + " " + quoted(dir + "/soft.gguf") + " Q8_0",
                    same + dir + "/soft.gguf is", { in }, {} },
                  { "zero rows", quoted(dir + "/zero-rows.gguf") + " " + quoted(out) + " Q8_0",
                    "tensor decoder.layers.0.mlp.up_proj.weight has a zero dimension [64, 0, 1, 1]",
                    { dir + "/zero-rows.gguf" }, { out } },
                  { "zero columns", quoted(dir + "/zero-cols.gguf") + " " + quoted(out) + " Q8_0",
                    "tensor decoder.layers.0.mlp.up_proj.weight has a zero dimension [0, 64, 1, 1]",
                    { dir + "/zero-cols.gguf" }, { out } },
                  { "input is a FIFO", quoted(dir + "/fifo.gguf") + " " + quoted(out) + " Q8_0",
                    "[Quantize] Failed to open " + dir + "/fifo.gguf: not a regular file\n", {}, { out } },
                  { "output is a device", quoted(in) + " " + quoted(dir + "/device.gguf") + " Q8_0",
                    "[Quantize] Failed to write", { in }, {}, { dir + "/device.gguf" } },
              });
    // The refusals leave a later run working.
    ASSERT_EQ(run_program("vane-quantize", dir, quoted(in) + " " + quoted(out) + " Q8_0").status, 0);
    // The earlier cases that list out.gguf deleted it before their runs and checked that none came
    // back, so the file found here is the work of this last run.
    EXPECT_TRUE(path_exists(out));
}

// Rates outside 8000 to 384000 Hz must be refused from the header, whichever output format is
// asked for. The files stay small; what is large is the playing time they claim.
TEST(HostileInput, Codec) {
    const std::string dir = audio_scratch_dir("hostile-codec");
    // 80 KB at 1 Hz once became 882 million samples.
    write_wav(dir + "/1hz.wav", 1, 2, 80000);
    // One below the lowest rate taken; with 8khz.wav, which must convert, it pins the lower bound
    // exactly.
    write_wav(dir + "/7999hz.wav", 7999, 2, 4000);
    write_wav(dir + "/400khz.wav", 400000, 2, 4000);
    // A header with no samples. It is refused as input for MP3 but must convert to WAV, so the
    // same file serves a refusal and the closing success.
    write_wav(dir + "/empty.wav", 48000, 2, 0);
    write_wav(dir + "/8khz.wav", 8000, 2, 4000);
    ASSERT_TRUE(make_fifo(dir + "/fifo.wav"));
    ASSERT_TRUE(make_full_device(dir + "/device.wav"));
    const std::string mp3 = dir + "/out.mp3", wav = dir + "/out.wav";
    // Built step by step because the three rate cases run once for each output format, whereas the
    // others need only one.
    std::vector<Hostile> cases;
    for (const char * out : { "mp3", "wav" }) {
        // The literal is wrapped in a std::string so that == compares the text and not the
        // addresses.
        const std::string o = std::string(out) == "mp3" ? mp3 : wav;
        cases.push_back({ "1 Hz", "-i " + quoted(dir + "/1hz.wav") + " -o " + quoted(o),
                          "[WAV] Unsupported sample rate 1 Hz (8000 to 384000 Hz)\n", { dir + "/1hz.wav" }, { o } });
        cases.push_back({ "below 8 kHz", "-i " + quoted(dir + "/7999hz.wav") + " -o " + quoted(o),
                          "[WAV] Unsupported sample rate 7999 Hz", { dir + "/7999hz.wav" }, { o } });
        cases.push_back({ "above 384 kHz", "-i " + quoted(dir + "/400khz.wav") + " -o " + quoted(o),
                          "[WAV] Unsupported sample rate 400000 Hz", { dir + "/400khz.wav" }, { o } });
    }
    cases.push_back({ "no samples to MP3", "-i " + quoted(dir + "/empty.wav") + " -o " + quoted(mp3),
                      "[MP3-Codec] No samples in " + dir + "/empty.wav: nothing to encode\n", { dir + "/empty.wav" },
                      { mp3 } });
    // The file name doubles as the name of the case. Hostile keeps only the pointer, which stays
    // valid after the loop because it points to a string literal.
    for (const char * in : { "fifo.wav", "device.wav" }) {
        cases.push_back({ in, "-i " + quoted(dir + "/" + in) + " -o " + quoted(wav),
                          "[Audio] Cannot open " + dir + "/" + in + ": not a regular file\n", {}, { wav } });
    }
    // The input is valid here, so the run gets as far as writing; the failure must be reported as
    // status 1 and the node must still be there.
    cases.push_back({ "output is a device", "-i " + quoted(dir + "/8khz.wav") + " -o " + quoted(dir + "/device.wav"),
                      "[Audio] Write failed: " + dir + "/device.wav\n", { dir + "/8khz.wav" }, {},
                      { dir + "/device.wav" } });
    run_table("vane-codec", dir, cases);
    // The edges of the range and an empty WAV to WAV still convert.
    EXPECT_EQ(run_program("vane-codec", dir, "-i " + quoted(dir + "/8khz.wav") + " -o " + quoted(wav)).status, 0);
    // An empty recording is a valid WAV file, and a WAV with no samples can be written for it.
    // Refusing every empty input would break this.
    EXPECT_EQ(run_program("vane-codec", dir, "-i " + quoted(dir + "/empty.wav") + " -o " + quoted(wav)).status, 0);
}

// Refusals before any network is loaded: stub models, except for the DiT
// whose condition width is read when the pipeline is set up.
TEST(HostileInput, Synth) {
    const std::string dir = audio_scratch_dir("hostile-synth");
    const std::string models = dir + "/models";
    // The registry scans the whole directory, so models or a FIFO left by an earlier run would
    // change what it finds.
    peer_run("rm -rf " + quoted(models) + " && mkdir -p " + quoted(models));
    // These two files hold an architecture name and no tensors. That is enough for the registry to
    // sort them, and a run that went on to load their weights would not give the expected line.
    for (auto f : { std::make_pair("text.gguf", "melvane-text-enc"), std::make_pair("vae.gguf", "melvane-vae") }) {
        write_model(models + "/" + f.first,
                    [&](TestModel * tm) { gguf_set_val_str(tm_kv(tm), "general.architecture", f.second); });
    }
    // Every other test DiT is 32 wide; the pipeline packs 2048-wide rows.
    write_model(models + "/dit.gguf", [](TestModel * tm) { tm_dit(tm, DitTestSpec()); });

    // The name matters as much as the contents: tracks are named after the request, so r.json
    // gives r0.wav and src.json gives src0.wav. The wav16 format makes the track end in .wav,
    // which the cases with linked outputs depend on.
    auto write_request = [&](const char * name) {
        write_text(dir + "/" + name, "{\"caption\": \"a song\", \"duration\": 1, \"output_format\": \"wav16\"}");
        return dir + "/" + name;
    };
    const std::string req = write_request("r.json");
    const std::string caption = dir + "/caption.json", lyrics = dir + "/lyrics.json", lang = dir + "/lang.json";
    // 3 << 20 is 3145728 bytes, the count the message must report. Lyrics of 40000 bytes exceed
    // the same limit of 32768, and 300 bytes of language exceed 256.
    write_text(caption, "{\"caption\": \"" + std::string(3u << 20, 'a') + "\"}");
    write_text(lyrics, "{\"caption\": \"x\", \"lyrics\": \"" + std::string(40000, 'b') + "\"}");
    write_text(lang, "{\"caption\": \"x\", \"vocal_language\": \"" + std::string(300, 'c') + "\"}");
    write_wav(dir + "/1hz.wav", 1, 2, 80000);
    // Eleven minutes at the lowest rate taken: refused before it is resampled.
    write_wav(dir + "/long.wav", 8000, 1, 660 * 8000 * 2);
    // Track files named like inputs: src.json's first track is src0.wav, the
    // source itself; ref0.wav is a hard link to the reference; m0.wav a
    // symbolic link to the VAE.
    const std::string src = write_request("src.json"), ref = write_request("ref.json"), m_req = write_request("m.json");
    // 400 bytes are 100 stereo frames of 16 bits at a rate in range, so the source reads well and
    // the refusal can only concern the output name. The reference is made the same way.
    write_wav(dir + "/src0.wav", 48000, 2, 400);
    write_wav(dir + "/reference.wav", 48000, 2, 400);
    // The -f replaces links left by an earlier run. The links must exist before the program
    // starts, since the test is whether it follows them to the file behind.
    peer_run("ln -f " + quoted(dir + "/reference.wav") + " " + quoted(dir + "/ref0.wav") + " && ln -sf " +
             quoted(models + "/vae.gguf") + " " + quoted(dir + "/m0.wav"));
    ASSERT_TRUE(make_fifo(dir + "/fifo.json"));
    ASSERT_TRUE(make_fifo(dir + "/fifo.wav"));
    // Read by the registry's scan, as every model is.
    ASSERT_TRUE(make_fifo(models + "/fifo.gguf"));

    // Ends with the option name and a space, so each case must continue with the quoted request
    // path.
    const std::string m = "--models " + quoted(models) + " --request ";
    // One list for all cases, as any of them could leave a track. src0.wav, ref0.wav and m0.wav
    // are absent on purpose: run_table unlinks outputs first, which would remove the very source
    // or link that the case is about.
    const std::vector<std::string> outs = { dir + "/r0.wav", dir + "/r0.mp3", dir + "/caption0.mp3",
                                            dir + "/lyrics0.mp3", dir + "/lang0.mp3" };
    // The cases "DiT condition width" and "FIFO among the models" run the same command line and
    // look for different lines of its log. Skipping the FIFO is only a warning; status 1 comes
    // from the width of the DiT, 32 against 2048.
    run_table("vane-synth", dir,
              {
                  { "caption of 3 MB", m + quoted(caption),
                    "[Vane-Synth] FATAL: caption is 3145728 bytes long, the limit is 32768 bytes in " + caption + "\n",
                    { caption }, outs },
                  { "lyrics", m + quoted(lyrics), "FATAL: lyrics is 40000 bytes long, the limit is 32768 bytes",
                    { lyrics }, outs },
                  { "language", m + quoted(lang), "FATAL: vocal_language is 300 bytes long, the limit is 256 bytes",
                    { lang }, outs },
                  { "source at 1 Hz", m + quoted(req) + " --src-audio " + quoted(dir + "/1hz.wav"),
                    "[WAV] Unsupported sample rate 1 Hz (8000 to 384000 Hz)\n[Vane-Synth] FATAL: cannot read "
                    "--src-audio " + dir + "/1hz.wav\n",
                    { req, dir + "/1hz.wav" }, outs },
                  { "reference of 11 minutes", m + quoted(req) + " --ref-audio " + quoted(dir + "/long.wav"),
                    "[Audio] " + dir + "/long.wav is 660.0 s long, the limit is 600 s\n",
                    { req, dir + "/long.wav" }, outs },
                  { "DiT condition width", m + quoted(req),
                    "[Synth-Load] FATAL: DiT " + models + "/dit.gguf has condition width 32, the pipeline's "
                    "conditions are 2048 wide\n",
                    { req, models + "/dit.gguf" }, outs },
                  { "FIFO among the models", m + quoted(req),
                    "[Registry] WARNING: skipping fifo.gguf (not a regular file)\n", { req }, outs },
                  { "track onto the source", m + quoted(src) + " --src-audio " + quoted(dir + "/src0.wav"),
                    "[Vane-Synth] FATAL: output " + dir + "/src0.wav is the input file " + dir + "/src0.wav\n",
                    { src, dir + "/src0.wav" }, outs },
                  { "track onto a hard link of the reference",
                    m + quoted(ref) + " --ref-audio " + quoted(dir + "/reference.wav"),
                    "[Vane-Synth] FATAL: output " + dir + "/ref0.wav is the input file " + dir + "/reference.wav\n",
                    { ref, dir + "/reference.wav" }, outs },
                  { "track onto a symbolic link of the VAE", m + quoted(m_req),
                    "[Vane-Synth] FATAL: output " + dir + "/m0.wav is the input file " + models + "/vae.gguf\n",
                    { m_req, models + "/vae.gguf" }, outs },
                  { "request is a FIFO", m + quoted(dir + "/fifo.json"),
                    "[Request] ERROR: cannot read " + dir + "/fifo.json: not a regular file\n", {}, outs },
                  { "source is a FIFO", m + quoted(req) + " --src-audio " + quoted(dir + "/fifo.wav"),
                    "[Audio] Cannot open " + dir + "/fifo.wav: not a regular file\n[Vane-Synth] FATAL: cannot read "
                    "--src-audio " + dir + "/fifo.wav\n",
                    { req }, outs },
              });
    // The recording takes 10560044 bytes: 660 seconds at 8000 mono samples of 2 bytes, plus the
    // header. It is too big to leave in the scratch directory.
    unlink((dir + "/long.wav").c_str());
}

// Refusals before the language model loads, on a stub model.
TEST(HostileInput, Lm) {
    const std::string dir = audio_scratch_dir("hostile-lm");
    const std::string models = stub_models(dir + "/models", { { "lm.gguf", "melvane-lm" } });
    // A directory of its own, in which the only model is a FIFO. The registry skips it with a
    // warning and is left without a language model, so the run must end with status 1 and not
    // block on the open.
    const std::string fifo_models = dir + "/fifo-models";
    peer_run("rm -rf " + quoted(fifo_models) + " && mkdir -p " + quoted(fifo_models));
    ASSERT_TRUE(make_fifo(fifo_models + "/lm.gguf"));
    // A complete request: phase 2 only, were it to run.
    auto request = [&](const char * name, const std::string & extra) {
        // The extra text goes in front of the fixed fields and must end with a comma and a space,
        // or be empty. For keyscale and lyrics the key then appears twice in the object, and the
        // expected length is that of the first value.
        write_text(dir + "/" + name, "{" + extra + "\"caption\": \"a song\", \"lyrics\": \"la\", \"bpm\": 120, "
                                     "\"duration\": 1, \"keyscale\": \"C major\", \"timesignature\": \"4\"}");
        return dir + "/" + name;
    };
    const std::string ok = request("ok.json", "");
    const std::string key = request("key.json", "\"keyscale\": \"" + std::string(1u << 20, 'k') + "\", ");
    const std::string lyrics = request("lyrics.json", "\"lyrics\": \"" + std::string(40000, 'l') + "\", ");
    // Of the three values, 1 is in range, 64000 is one past the last code 63999, and -3 is below
    // zero. All three read as integers, so the message counts 0 unreadable and 2 outside.
    const std::string range = request("range.json", "\"audio_codes\": \"1,64000,-3\", ");
    // Reading stops being possible at x, and the 3 after it counts as unusable too though it is a
    // valid code: 2 of 3, with 0 outside the range.
    const std::string junk = request("junk.json", "\"audio_codes\": \"1,x,3\", ");
    const std::string hard = request("hard.json", ""), soft = request("soft.json", "");
    // The output for hard.json is hard0.json, so placing a link under that name makes the default
    // output path lead back to the request without any option on the command line.
    peer_run("ln -f " + quoted(hard) + " " + quoted(dir + "/hard0.json") + " && ln -sf " + quoted(soft) + " " +
             quoted(dir + "/soft0.json"));
    ASSERT_TRUE(make_fifo(dir + "/fifo.json"));
    ASSERT_TRUE(make_full_device(dir + "/device.json"));

    const std::string m = "--models " + quoted(models) + " --request ";
    const std::string model = models + "/lm.gguf";
    // The two dump options name output files as well, so they get the same check against the
    // inputs: one case aims at the model found by the registry, the other spells the request path
    // with an extra "/./".
    run_table("vane-lm", dir,
              {
                  { "keyscale of 1 MB", m + quoted(key),
                    "[Vane-LM] FATAL: keyscale is 1048576 bytes long, the limit is 256 bytes in " + key + "\n", { key },
                    { dir + "/key0.json" } },
                  { "lyrics", m + quoted(lyrics), "FATAL: lyrics is 40000 bytes long, the limit is 32768 bytes",
                    { lyrics }, { dir + "/lyrics0.json" } },
                  { "codes outside the codebook", m + quoted(range),
                    "[Vane-LM] FATAL: audio_codes: 2 of 3 values unusable (0 not a decimal int32 or after one, 2 "
                    "outside 0..63999) in " + range + "\n",
                    { range }, { dir + "/range0.json" } },
                  { "codes that do not read", m + quoted(junk),
                    "[Vane-LM] FATAL: audio_codes: 2 of 3 values unusable (2 not a decimal int32 or after one, 0 "
                    "outside 0..63999)",
                    { junk }, { dir + "/junk0.json" } },
                  { "output is a hard link of the request", m + quoted(hard),
                    "[Vane-LM] FATAL: output " + dir + "/hard0.json is the input file " + hard + "\n", { hard }, {} },
                  { "output is a symbolic link to the request", m + quoted(soft),
                    "[Vane-LM] FATAL: output " + dir + "/soft0.json is the input file " + soft + "\n", { soft }, {} },
                  { "logits dump onto the model", m + quoted(ok) + " --dump-logits " + quoted(model),
                    "[Vane-LM] FATAL: output " + model + " is the input file " + model + "\n", { ok, model },
                    { dir + "/ok0.json" } },
                  { "tokens dump onto the request", m + quoted(ok) + " --dump-tokens " + quoted(dir + "/./ok.json"),
                    "[Vane-LM] FATAL: output " + dir + "/./ok.json is the input file " + ok + "\n", { ok },
                    { dir + "/ok0.json" } },
                  { "request is a FIFO", m + quoted(dir + "/fifo.json"),
                    "[Request] ERROR: cannot read " + dir + "/fifo.json: not a regular file\n", {},
                    { dir + "/fifo0.json" } },
                  { "request is a device", m + quoted(dir + "/device.json"),
                    "[Request] ERROR: cannot read " + dir + "/device.json: not a regular file\n", {},
                    { dir + "/device0.json" }, { dir + "/device.json" } },
                  { "model is a FIFO", "--models " + quoted(fifo_models) + " --request " + quoted(ok),
                    "[Registry] WARNING: skipping lm.gguf (not a regular file)\n", { ok }, { dir + "/ok0.json" } },
              });
}

// Refusals before any network loads, on stub models.
TEST(HostileInput, Understand) {
    // The inputs here are the recording, an optional request and the models in the directory, and
    // -o must not name any of them. All models are stubs, so every refusal has to come before
    // their weights are needed.
    const std::string dir = audio_scratch_dir("hostile-understand");
    const std::string models = stub_models(dir + "/models", { { "dit.gguf", "melvane-dit" },
                                                              { "vae.gguf", "melvane-vae" },
                                                              { "lm.gguf", "melvane-lm" } });
    const std::string tone = dir + "/tone.wav", req = dir + "/settings.json", out = dir + "/out.json";
    // 192000 bytes are one second of 48 kHz stereo at 16 bits, a recording that passes the checks,
    // so the cases that use it fail for their other argument.
    write_wav(tone, 48000, 2, 48000 * 4);
    peer_run("ln -f " + quoted(tone) + " " + quoted(dir + "/hard.wav"));
    write_text(req, "{\"lm_seed\": 7}");
    const std::string key = dir + "/key.json";
    write_text(key, "{\"vocal_language\": \"" + std::string(1u << 20, 'v') + "\"}");
    write_wav(dir + "/empty.wav", 48000, 2, 0);
    // Eleven minutes at the lowest rate taken: refused before it is resampled.
    write_wav(dir + "/long.wav", 8000, 1, 660 * 8000 * 2);
    ASSERT_TRUE(make_fifo(dir + "/fifo.wav"));
    ASSERT_TRUE(make_fifo(dir + "/fifo.json"));
    ASSERT_TRUE(make_full_device(dir + "/device.wav"));

    // Ends with --src-audio, so the recording path comes first in each case, and --request or -o
    // follow it.
    const std::string m = "--models " + quoted(models) + " --src-audio ";
    const std::string to_out = " -o " + quoted(out);
    // In "output is a model" the VAE file is never named as an input on the command line; the
    // program finds it through --models and must still count it among its inputs.
    run_table("vane-understand", dir,
              {
                  { "language of 1 MB", m + quoted(tone) + " --request " + quoted(key) + to_out,
                    "[Vane-Understand] FATAL: vocal_language is 1048576 bytes long, the limit is 256 bytes in " + key +
                        "\n",
                    { key, tone }, { out } },
                  { "output is the recording", m + quoted(tone) + " -o " + quoted(tone),
                    "[Vane-Understand] FATAL: output " + tone + " is the input file " + tone + "\n", { tone }, {} },
                  { "output is a hard link of the recording", m + quoted(tone) + " -o " + quoted(dir + "/hard.wav"),
                    "[Vane-Understand] FATAL: output " + dir + "/hard.wav is the input file " + tone + "\n", { tone },
                    {} },
                  { "output is the request", m + quoted(tone) + " --request " + quoted(req) + " -o " + quoted(req),
                    "[Vane-Understand] FATAL: output " + req + " is the input file " + req + "\n", { req, tone }, {} },
                  { "output is a model", m + quoted(tone) + " -o " + quoted(models + "/vae.gguf"),
                    "[Vane-Understand] FATAL: output " + models + "/vae.gguf is the input file " + models +
                        "/vae.gguf\n",
                    { tone, models + "/vae.gguf" }, {} },
                  { "recording of 11 minutes", m + quoted(dir + "/long.wav") + to_out,
                    "[Audio] " + dir + "/long.wav is 660.0 s long, the limit is 600 s\n[Vane-Understand] FATAL: "
                    "cannot read " + dir + "/long.wav\n",
                    { dir + "/long.wav" }, { out } },
                  { "recording without samples", m + quoted(dir + "/empty.wav") + to_out,
                    "[Vane-Understand] FATAL: " + dir + "/empty.wav holds no samples\n", { dir + "/empty.wav" },
                    { out } },
                  { "recording is a FIFO", m + quoted(dir + "/fifo.wav") + to_out,
                    "[Audio] Cannot open " + dir + "/fifo.wav: not a regular file\n", {}, { out } },
                  { "recording is a device", m + quoted(dir + "/device.wav") + to_out,
                    "[Audio] Cannot open " + dir + "/device.wav: not a regular file\n", {}, { out },
                    { dir + "/device.wav" } },
                  { "request is a FIFO", m + quoted(tone) + " --request " + quoted(dir + "/fifo.json") + to_out,
                    "[Request] ERROR: cannot read " + dir + "/fifo.json: not a regular file\n", { tone }, { out } },
              });
    // About 10 MB, removed once the cases that read it are done.
    unlink((dir + "/long.wav").c_str());
}

// Latent files that hold NaN or infinity (a value, a frame, a quantised
// frame's scale) and paths that are no regular files, refused before the
// VAE loads; then latents and samples that the random VAE turns
// non-finite, which it writes nowhere.
TEST(HostileInput, Vae) {
    const std::string dir = audio_scratch_dir("hostile-vae");
    // The star stands outside the quotes so that the shell expands it; inside them it would be
    // taken as a literal file name.
    peer_run("rm -rf " + quoted(dir) + "/* && mkdir -p " + quoted(dir));
    const std::string vae = dir + "/vae.gguf";
    write_model(vae, [](TestModel * tm) { gguf_set_val_str(tm_kv(tm), "general.architecture", "melvane-vae"); });
    // Writes raw 32-bit floats with no header, so the length of the file alone gives the number of
    // frames, at 64 values a frame.
    auto latents = [&](const char * name, const std::vector<float> & v) {
        std::vector<uint8_t> b(v.size() * 4);
        memcpy(b.data(), v.data(), b.size());
        write_bytes(dir + "/" + name, b);
        return dir + "/" + name;
    };
    std::vector<float> frames(2 * 64, 0.25f);
    // Index 70 is value 6 of the second frame. A check that looked at the first frame only, or at
    // the first value of each, would pass this file.
    frames[70] = NAN;
    const std::string one_nan = latents("one-nan.vae", frames);
    const std::string all_inf = latents("inf.vae", std::vector<float>(64, INFINITY));
    // Valid latents, for the cases where the refusal must come from a path and for the later
    // decode whose output cannot be written.
    const std::string zeros = latents("zeros.vae", std::vector<float>(2 * 64, 0.0f));
    // A quantised frame of scale 1 and one whose half-precision scale is NaN
    // (NAC8), one frame of infinite scale (NAC4): 0 times either is NaN.
    auto nac = [&](const char * name, const char * magic, const std::vector<std::pair<uint16_t, uint8_t>> & recs) {
        // A record is a 2-byte scale and the packed values of one frame: 64 bytes at 8 bits each
        // make 66, 32 bytes at 4 bits each make 34. The last character of the magic picks between
        // them.
        const size_t rec = magic[3] == '8' ? 66 : 34;
        // 8 bytes of header, the magic and the frame count, then the records back to back. Two
        // NAC8 frames take 8 + 2 * 66 = 140 bytes.
        std::vector<uint8_t> b(8 + rec * recs.size());
        const int32_t T = (int32_t) recs.size();
        memcpy(&b[0], magic, 4);
        memcpy(&b[4], &T, 4);
        for (size_t f = 0; f < recs.size(); f++) {
            // The scale is copied as raw half-precision bits, which lets a caller store NaN or
            // infinity exactly; the same byte then fills the rest of the record.
            memcpy(&b[8 + rec * f], &recs[f].first, 2);
            memset(&b[8 + rec * f + 2], recs[f].second, rec - 2);
        }
        write_bytes(dir + "/" + name, b);
        return dir + "/" + name;
    };
    // 0x3c00 is 1.0 in half precision and 0x7e00 is NaN. Only the second frame goes bad, hence 64
    // of 128 values in the expected line.
    const std::string nac8 = nac("scale.nac8", "NAC8", { { 0x3c00, 1 }, { 0x7e00, 0 } });
    const std::string nac4 = nac("scale.nac4", "NAC4", { { 0x7c00, 0 } });
    // Beyond what the 32-bit sizes of the format can count; sparse.
    const std::string huge = dir + "/huge.vae";
    // truncate works on a file that exists, so an empty one is written first and then extended.
    write_bytes(huge, {});
    // 1 << 31 is 2147483648, one more than a signed 32-bit integer can hold. The case leaves
    // inputs empty, since run_table would otherwise read the full 2 GiB into memory twice.
    ASSERT_EQ(truncate(huge.c_str(), 1LL << 31), 0);
    peer_run("ln -sf " + quoted(zeros) + " " + quoted(dir + "/soft.wav"));
    ASSERT_TRUE(make_fifo(dir + "/fifo.vae"));
    ASSERT_TRUE(make_fifo(dir + "/fifo.wav"));
    ASSERT_TRUE(make_fifo(dir + "/fifo.gguf"));

    const std::string out = dir + "/out.wav";
    // Ends with -i, so a case appends only its latent file. The cases that change the model, the
    // mode or the output write out the whole command line.
    const std::string dec = "--vae " + quoted(vae) + " --decode -o " + quoted(out) + " -i ";
    // The model is a stub without tensors, so each refusal must come before any weight is read:
    // bad latents, file types and clashes between output and input are all checked first.
    run_table("vane-vae", dir,
              {
                  { "one NaN", dec + quoted(one_nan), "[VAE] ERROR: 1 of 128 latent values are not finite\n",
                    { one_nan }, { out } },
                  { "all infinite", dec + quoted(all_inf), "[VAE] ERROR: 64 of 64 latent values are not finite\n",
                    { all_inf }, { out } },
                  { "NAC8 scale NaN", dec + quoted(nac8), "[VAE] ERROR: 64 of 128 latent values are not finite\n",
                    { nac8 }, { out } },
                  { "NAC4 scale infinite", dec + quoted(nac4), "[VAE] ERROR: 64 of 64 latent values are not finite\n",
                    { nac4 }, { out } },
                  { "latent file of 2 GiB", dec + quoted(huge),
                    "[Latent] File too large: " + huge + " (2 GiB or more)\n", {}, { out } },
                  { "latents from a FIFO", dec + quoted(dir + "/fifo.vae"),
                    "[Latent] Cannot open " + dir + "/fifo.vae: not a regular file\n", {}, { out } },
                  { "audio from a FIFO",
                    "--vae " + quoted(vae) + " --encode -o " + quoted(dir + "/out.vae") + " -i " +
                        quoted(dir + "/fifo.wav"),
                    "[Audio] Cannot open " + dir + "/fifo.wav: not a regular file\n", {}, { dir + "/out.vae" } },
                  { "model is a FIFO", "--vae " + quoted(dir + "/fifo.gguf") + " --decode -o " + quoted(out) + " -i " +
                        quoted(zeros),
                    "[VAE] ERROR: --vae " + dir + "/fifo.gguf is not a regular file\n", { zeros }, { out } },
                  { "output is the model",
                    "--vae " + quoted(vae) + " --decode -i " + quoted(zeros) + " -o " + quoted(vae),
                    "[VAE] ERROR: output " + vae + " is the input file " + vae + "\n", { zeros, vae }, {} },
                  { "output is a symbolic link to the input",
                    "--vae " + quoted(vae) + " --decode -i " + quoted(zeros) + " -o " + quoted(dir + "/soft.wav"),
                    "[VAE] ERROR: output " + dir + "/soft.wav is the input file " + zeros + "\n", { zeros }, {} },
              });
    unlink(huge.c_str());

    // The random VAE: samples near the float limit encode to NaN; latents
    // near it decode to infinities; a device as output fails the write.
    const std::string model = "--vae " + quoted(tm_vae_default_path()) + " ";
    {
        // 3840 stereo frames. The expected 128 latent values are 2 latent frames of 64, so each
        // stands for 1920 samples per channel.
        std::vector<float> loud(2 * 3840);
        // Samples are interleaved, so one channel is 3e38 throughout and the other -3e38. Both are
        // finite, as the largest float is about 3.4e38; the overflow has to arise inside the
        // network, past any check on the input.
        for (size_t i = 0; i < loud.size(); i++) loud[i] = i % 2 ? -3e38f : 3e38f;
        std::vector<uint8_t> b(44 + loud.size() * 4, 0);
        auto u16 = [&](size_t at, uint16_t v) { memcpy(&b[at], &v, 2); };
        auto u32 = [&](size_t at, uint32_t v) { memcpy(&b[at], &v, 4); };
        memcpy(&b[0], "RIFFxxxxWAVEfmt ", 16);
        // Replaces the xxxx of the literal above with the file size less 8: 44 + 30720 - 8 =
        // 30756.
        u32(4, (uint32_t) b.size() - 8);
        u32(16, 16);
        u16(20, 3);  // IEEE float
        u16(22, 2);
        u32(24, 48000);
        // 2 channels of 4 bytes make 8 bytes a frame, which is also the block size two lines
        // below.
        u32(28, 48000 * 8);
        u16(32, 8);
        u16(34, 32);
        memcpy(&b[36], "data", 4);
        u32(40, (uint32_t) (loud.size() * 4));
        memcpy(&b[44], loud.data(), loud.size() * 4);
        write_bytes(dir + "/loud.wav", b);
    }
    // Each value is below the float maximum, so the check on the latents lets the file through and
    // the decoded samples must be checked in their own right. 4 frames of 1920 samples in 2
    // channels give the 15360 in the message.
    const std::string near_max = latents("near-max.vae", std::vector<float>(4 * 64, 3.3e38f));
    ASSERT_TRUE(make_full_device(dir + "/device.wav"));
    // Its decoder does not load within the address-space limit.
    run_table("vane-vae", dir,
              {
                  { "samples near the float limit",
                    model + "--encode -i " + quoted(dir + "/loud.wav") + " -o " + quoted(dir + "/loud.vae"),
                    "[VAE] ERROR: 128 of 128 latent values are not finite\n", { dir + "/loud.wav" },
                    { dir + "/loud.vae" } },
                  { "latents near the float limit", model + "--decode -i " + quoted(near_max) + " -o " + quoted(out),
                    "[VAE] ERROR: 15360 of 15360 decoded samples are not finite\n", { near_max }, { out } },
                  { "output is a device", model + "--decode -i " + quoted(zeros) + " -o " + quoted(dir + "/device.wav"),
                    "[VAE] FATAL: failed to write " + dir + "/device.wav\n", { zeros }, {}, { dir + "/device.wav" } },
              },
              0);
}

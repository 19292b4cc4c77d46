// Tokenizing mixed-language lyrics with the real vocabulary: MB/s, and the
// ratio against the reference tokenizer run by node on the same text.
#include "bpe.h"
#include "tokenizer_fixture.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

// The mix covers section tags, Latin, Chinese, Japanese and Korean script, accented Spanish,
// emoji, fullwidth punctuation and runs of spaces, so the timing does not rest on plain ASCII
// alone.
static const char * const LINES[] = {
    "[Verse 1]", "[Chorus]", "[Bridge]", "[Outro]",
    "Walking down the empty street tonight, city lights are fading out of sight",
    "Oh-oh, don't let me go, I'm still here, you know",
    "We'll dance 'til the morning comes, 4 AM and counting...",
    "我们在风里奔跑，追着星光，你说：“别怕！”",
    "一首抒情的中文流行歌曲，钢琴和弦乐伴奏。",
    "夜空に輝く星を見上げて、君を思う。「ありがとう」と言えたら",
    "シティポップのリズムで、踊ろうよ今夜",
    "사랑해요, 나의 너. 오늘 밤은 너무 길어요...",
    "눈을 감으면 네가 보여, 우리 다시 만나",
    "¿Dónde estás, corazón? ¡Ay, ay, ay! Te extraño mañana y siempre",
    "Bailando bajo la luna, 1, 2, 3, ¡otra vez!",
    "Summer vibes 🌞🌊 feel-good tropical house 🎶",
    "🎸 rock anthem 🔥 (yeah!) — hands up in the air",
    "  la la la   la la  ",
};

// The fixed seed gives the same text on every run, so figures from different runs compare. The
// loop appends whole lines, so the result is at least `bytes` long and usually a little longer.
static std::string make_lyrics(size_t bytes) {
    std::string text;
    uint32_t state = 12345;
    const size_t n_lines = sizeof(LINES) / sizeof(LINES[0]);
    while (text.size() < bytes) {
        state = state * 1664525u + 1013904223u;
        // The low bits of such a generator repeat after short periods, so every choice uses
        // shifted, higher bits.
        text += LINES[(state >> 8) % n_lines];
        if ((state >> 20) % 5 == 0) text += " " + std::to_string((state >> 4) % 2027);
        text += (state >> 28) % 4 == 0 ? "\n\n" : "\n";
    }
    return text;
}

static double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int main(int argc, char ** argv) {
    bool quick = argc > 1 && strcmp(argv[1], "--quick") == 0;
    std::string path = tokfix_qwen3_gguf(tokfix_ref_dir());
    if (path.empty()) {
        fprintf(stderr, "bench-tokenizer: reference tokenizer package missing: run scripts/setup-deps --test-tools\n");
        return 1;
    }
    BpeTokenizer tok;
    if (!bpe_load(&tok, path.c_str())) return 1;

    const size_t bytes = 1 << 20;
    const std::string text = make_lyrics(bytes);
    const int runs = quick ? 3 : 10;
    // The fastest run counts, since other load on the machine can only add time.
    double best = 1e30;
    size_t n_tokens = 0;
    for (int r = 0; r < runs; r++) {
        auto t0 = std::chrono::steady_clock::now();
        n_tokens = bpe_encode(&tok, text, false).size();
        double s = seconds_since(t0);
        if (s < best) best = s;
    }
    const double mb = (double)text.size() / 1e6;
    printf("BENCH tokenizer_encode mb=%.2f tokens=%zu seconds=%.4f mbps=%.1f\n", mb, n_tokens, best, mb / best);

    // The reference, timed inside node on the same text (module load excluded).
    std::string text_path = tokfix_data_dir() + "/bench-tokenizer-lyrics.txt";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before node opens it. Binary mode keeps the bytes identical to those encoded above.
    std::ofstream(text_path, std::ios::binary) << text;
    std::string cmd = "NODE_PATH='" + tokfix_ref_dir() + "/node_modules' node '" + tokfix_ref_script() + "' time '" +
                      text_path + "' 2>/dev/null";
    double ref_best = 1e30;
    size_t ref_tokens = 0;
    for (int r = 0; r < (quick ? 1 : 3); r++) {
        FILE * p = popen(cmd.c_str(), "r");
        double s = 0;
        // Both numbers must be read. When node cannot start, its output is empty, so the
        // comparison is skipped with exit code 0 and the figure printed above still stands.
        if (!p || fscanf(p, "seconds=%lf tokens=%zu", &s, &ref_tokens) != 2) {
            if (p) pclose(p);
            printf("BENCH tokenizer_vs_reference skipped=node-unavailable goal=5\n");
            return 0;
        }
        pclose(p);
        if (s < ref_best) ref_best = s;
    }
    // Both speeds use the same `mb`, so the ratio reduces to reference time over ours: 0.20 s
    // against 0.02 s gives 10. The token counts are printed, not compared.
    printf("BENCH tokenizer_vs_reference mbps=%.1f ref_mbps=%.1f ref_tokens=%zu ratio=%.1f goal=5\n", mb / best,
           mb / ref_best, ref_tokens, ref_best / best);
    return 0;
}

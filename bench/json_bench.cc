// Parse and write throughput of js::Value beside nlohmann::json and RapidJSON on three corpora
// shaped like the server's traffic: a large request with an attachment, an array of identities
// with non-ASCII names, and many small requests handled one by one. Every side reads into its
// own document type and writes a complete text; throughput is counted in octets of the corpus
// for every operation, so that the ratios compare times on the same work. RapidJSON runs with
// its default flags: like ours, and unlike nlohmann, it does not check strings as UTF-8.
//
// Before any figure counts, each side's documents (and the texts it writes, read back) must hold
// exactly the values and string octets that the generator built. Names follow
// bench/CMakeLists.txt: side/operation/corpus.

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "json_spirit/json_spirit.hh"
#include "rounds.hh"

namespace {

// --- the corpora ------------------------------------------------------------------------

std::string base64_text(std::size_t size, std::mt19937& rng) {
    // Every character is drawn from these 64 symbols; 64 divides the generator's 2^32 range, so
    // each symbol is equally likely.
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The 'A' fill is overwritten in full by the loop below, so only `size` matters.
    std::string text(size, 'A');
    for (char& c : text) c = kAlphabet[rng() % 64];
    return text;
}

// Gives `size` uppercase hexadecimal digits, used for the 40-digit fingerprint field of an
// identity.
std::string hex_text(std::size_t size, std::mt19937& rng) {
    std::string text(size, '0');
    for (char& c : text) c = "0123456789ABCDEF"[rng() % 16];
    return text;
}

// Builds one identity object with eight members. The address and user_id carry the number `i`, so
// each identity differs from the others. The fingerprint and comm_type consume draws from `rng`,
// so the caller's seed and call order fix every value.
js::Value identity(int i, std::mt19937& rng, bool non_ascii) {
    static const char* const kNames[] = {"Jürgen Müller", "Zoë Ågren",   "Łukasz Żółć",
                                         "Émilie Côté",   "Иван Петров", "李小龍"};
    // For the non-ASCII case the name is chosen by `i % 6` from the table; otherwise every
    // identity shares one ASCII name.
    const std::string name = non_ascii ? kNames[i % 6] : "Alice Example";
    return js::Value(js::Object{
        js::Pair("address", js::Value("user" + std::to_string(i) + "@example.org")),
        js::Pair("fpr", js::Value(hex_text(40, rng))),
        js::Pair("user_id", js::Value("TOFU_user" + std::to_string(i))),
        js::Pair("username", js::Value(name)),
        js::Pair("comm_type", js::Value(static_cast<int>(rng() % 256))),
        js::Pair("lang", js::Value("de")),
        js::Pair("me", js::Value(false)),
        js::Pair("flags", js::Value(0)),
    });
}

// Wraps `params` in the JSON-RPC envelope that both the large request and the small requests
// share; only `id` and `params` vary.
js::Value request(int id, js::Array params) {
    return js::Value(js::Object{
        js::Pair("jsonrpc", js::Value("2.0")),
        js::Pair("id", js::Value(id)),
        js::Pair("security_token", js::Value("Mbh2dpXcETQJWxd3xfyCmoaHEYNn5BUsOTQHx3pyPZ0")),
        js::Pair("method", js::Value("encrypt_message")),
        js::Pair("params", js::Value(std::move(params))),
    });
}

// A message with a 700 KiB Base64 attachment, a 250 KiB text and 200 recipients.
js::Value large_request() {
    // A fixed seed makes the corpus identical on every run, so figures from different runs measure
    // the same texts.
    std::mt19937 rng(1);
    js::Array recipients;
    for (int i = 0; i < 200; ++i) recipients.push_back(identity(i, rng, i % 3 == 0));
    std::string long_text;
    // Repeats one line with an escaped quote, a tab and CR/LF until the text reaches at least 250
    // KiB, so writers must escape control characters and quotes throughout.
    while (long_text.size() < 250 * 1024)
        long_text += "Dear friend,\n\tthe \"minutes\" of the meeting follow below. Regards\r\n";
    js::Object message{
        js::Pair("dir", js::Value(1)),
        js::Pair("id", js::Value("<a1b2c3@example.org>")),
        js::Pair("shortmsg", js::Value("Meeting minutes")),
        js::Pair("longmsg", js::Value(long_text)),
        js::Pair("attachments", js::Value(js::Array{js::Value(js::Object{
                                    js::Pair("value", js::Value(base64_text(700 * 1024, rng))),
                                    js::Pair("mime_type", js::Value("application/pdf")),
                                    js::Pair("filename", js::Value("minutes.pdf")),
                                })})),
        js::Pair("to", js::Value(recipients)),
        js::Pair("sent", js::Value(std::int64_t{1765612800})),
    };
    // Params hold the message, an empty array and a small options object, so the request also
    // carries an empty container.
    return request(1, js::Array{js::Value(message), js::Value(js::Array()),
                                js::Value(js::Object{js::Pair("enc_format", js::Value(3))})});
}

// 1,000 identities, a third of them with non-ASCII names.
js::Value identity_array() {
    // This uses a seed of its own, so this corpus does not depend on how many draws the large
    // request consumed.
    std::mt19937 rng(2);
    js::Array identities;
    for (int i = 0; i < 1000; ++i) identities.push_back(identity(i, rng, i % 3 == 0));
    return js::Value(identities);
}

// Each small request carries one string, one integer in 0..6, one double (0, 0.5, 1.0, …), one
// boolean and one default-constructed value, so every scalar kind appears in a few hundred octets.
js::Value small_request(int i) {
    return request(i, js::Array{js::Value("user" + std::to_string(i) + "@example.org"),
                                js::Value(i % 7), js::Value(0.5 * i), js::Value(true), js::Value()});
}

// What a document holds: every value (containers, members, elements, scalars) and the octets
// of every string and member name. Two documents of the same text must agree on both.
struct Content {
    // Every node counts, containers included: {"a":[1,"xy"]} gives 4 values (object, array, 1,
    // "xy") and 3 string octets ("a" plus "xy").
    std::int64_t values = 0;
    std::int64_t string_octets = 0;
    bool operator==(const Content&) const = default;
};

// The three `add` overloads walk one document recursively in the same way, so the totals from
// different libraries can be compared field for field.
void add(Content& c, const js::Value& v) {
    ++c.values;
    if (v.type() == js::obj_type) {
        for (const js::Pair& member : v.get_obj()) {
            c.string_octets += static_cast<std::int64_t>(member.name_.size());
            add(c, member.value_);
        }
    } else if (v.type() == js::array_type) {
        for (const js::Value& element : v.get_array()) add(c, element);
    } else if (v.type() == js::str_type) {
        c.string_octets += static_cast<std::int64_t>(v.get_str().size());
    }
}

// Member names come from `items()`, and string octets from a reference, so no string is copied
// while counting.
void add(Content& c, const nlohmann::json& v) {
    ++c.values;
    if (v.is_object()) {
        for (const auto& [name, member] : v.items()) {
            c.string_octets += static_cast<std::int64_t>(name.size());
            add(c, member);
        }
    } else if (v.is_array()) {
        for (const nlohmann::json& element : v) add(c, element);
    } else if (v.is_string()) {
        c.string_octets += static_cast<std::int64_t>(v.get_ref<const std::string&>().size());
    }
}

// RapidJSON stores string lengths itself, so this overload measures no terminating nul.
void add(Content& c, const rapidjson::Value& v) {
    ++c.values;
    if (v.IsObject()) {
        for (const auto& member : v.GetObject()) {
            c.string_octets += member.name.GetStringLength();
            add(c, member.value);
        }
    } else if (v.IsArray()) {
        for (const rapidjson::Value& element : v.GetArray()) add(c, element);
    } else if (v.IsString()) {
        c.string_octets += v.GetStringLength();
    }
}

// The texts of one corpus (one large document, or many small ones read one by one), as our
// writer writes them with raw UTF-8, and what they hold.
struct Corpus {
    std::string name;
    std::vector<std::string> texts;
    std::int64_t octets = 0;
    Content content;

    // The texts are written by our own writer with raw UTF-8. `content` is taken from the
    // generated values, not from a parse, so it is the reference every side's parse is held
    // against.
    Corpus(const std::string& what, const std::vector<js::Value>& values) {
        for (const js::Value& v : values) {
            texts.push_back(js::write(v, js::raw_utf8));
            // `octets` is the total of the corpus texts and is the one byte count every side
            // reports, whatever it writes.
            octets += static_cast<std::int64_t>(texts.back().size());
            add(content, v);
        }
        using tavo_bench::thousands;
        const auto count = static_cast<std::int64_t>(values.size());
        // A single text shows its size; several show the mean, rounded to nearest by adding half
        // the count. For example, 1,235,000 octets over 10,000 texts gives (1,235,000 + 5,000) /
        // 10,000 = 124.
        name = count == 1 ? what + " (" + thousands(octets) + " octets)"
                          : what + " (" + thousands((octets + count / 2) / count) +
                                " octets on average)";
    }
};

// --- the sides --------------------------------------------------------------------------

struct Ours {
    static constexpr const char* kName = "ours";
    using Document = js::Value;
    // The result is true only when `js::read` reports success.
    static bool parse(const std::string& text, Document& doc) { return js::read(text, doc); }
    static std::string write(const Document& doc) { return js::write(doc, js::raw_utf8); }
    // Without `raw_utf8`, our writer is the escaping variant that the "non-ASCII escaped"
    // benchmarks time.
    static std::string write_escaped(const Document& doc) { return js::write(doc); }
};

struct Nlohmann {
    static constexpr const char* kName = "nlohmann";
    using Document = nlohmann::json;
    static bool parse(const std::string& text, Document& doc) {
        // No callback and no exceptions: on bad input nlohmann returns a discarded value instead
        // of throwing, which the next line turns into false.
        doc = nlohmann::json::parse(text, nullptr, false);
        return !doc.is_discarded();
    }
    static std::string write(const Document& doc) { return doc.dump(); }
    static std::string write_escaped(const Document& doc) { return doc.dump(-1, ' ', true); }
};

struct RapidJson {
    static constexpr const char* kName = "rapidjson";
    using Document = rapidjson::Document;
    static bool parse(const std::string& text, Document& doc) {
        // The length is passed explicitly, so parsing does not depend on a terminating nul.
        doc.Parse(text.data(), text.size());
        return !doc.HasParseError();
    }
    template <class TargetEncoding>
    static rapidjson::StringBuffer write_as(const Document& doc) {
        rapidjson::StringBuffer out;
        rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, TargetEncoding> writer(out);
        doc.Accept(writer);
        return out;
    }
    static rapidjson::StringBuffer write(const Document& doc) { return write_as<rapidjson::UTF8<>>(doc); }
    static rapidjson::StringBuffer write_escaped(const Document& doc) {
        return write_as<rapidjson::ASCII<>>(doc);
    }
};

// These overloads let the write benchmark handle a std::string and a RapidJSON buffer alike.
std::string_view text_of(const std::string& s) { return s; }
std::string_view text_of(const rapidjson::StringBuffer& b) { return {b.GetString(), b.GetSize()}; }

// What `Side` reads from every text of the corpus, or false if any text fails to parse.
template <class Side>
bool read_content(const std::vector<std::string>& texts, Content& content) {
    // All texts add into one Content, matching the corpus total built over all values in the
    // Corpus constructor.
    for (const std::string& text : texts) {
        typename Side::Document doc;
        if (!Side::parse(text, doc)) return false;
        add(content, doc);
    }
    return true;
}

template <class Side>
bool holds_everything(benchmark::State& state, const Corpus& corpus,
                      const std::vector<std::string>& texts, const char* what) {
    Content content;
    // A parse failure and a content mismatch both end in the same skip, so no figure is reported
    // for that benchmark.
    if (read_content<Side>(texts, content) && content == corpus.content) return true;
    state.SkipWithError((std::string(what) + ": values or string octets missing").c_str());
    return false;
}

template <class Side>
void parse(benchmark::State& state, const Corpus& corpus) {
    // The check runs once, outside the timed loop, so its cost is not measured.
    if (!holds_everything<Side>(state, corpus, corpus.texts, "parse")) return;
    for (auto _ : state) {
        for (const std::string& text : corpus.texts) {
            typename Side::Document doc;
            // The document is built and destroyed inside the loop, so each timing includes
            // allocation and release.
            const bool parsed = Side::parse(text, doc);
            benchmark::DoNotOptimize(doc);
            if (!parsed) state.SkipWithError("parse failed");
        }
    }
    // Bytes are the corpus octets per iteration, the same for every side, so the reported rates
    // divide directly.
    state.SetBytesProcessed(state.iterations() * corpus.octets);
}

template <class Side, bool kEscaped>
auto write_one(const typename Side::Document& doc) {
    // `if constexpr` drops the other branch, so the return type is deduced from one call: a
    // std::string, or a StringBuffer for RapidJSON.
    if constexpr (kEscaped) return Side::write_escaped(doc);
    else return Side::write(doc);
}

template <class Side, bool kEscaped>
void write(benchmark::State& state, const Corpus& corpus) {
    // Documents are parsed once before timing; the loop then times writing alone.
    std::vector<typename Side::Document> docs(corpus.texts.size());
    std::vector<std::string> written;
    for (std::size_t i = 0; i < docs.size(); ++i) {
        if (!Side::parse(corpus.texts[i], docs[i])) {
            state.SkipWithError("parse failed");
            return;
        }
        // Each output is copied into a string so the check below can parse it back with the same
        // side.
        written.emplace_back(text_of(write_one<Side, kEscaped>(docs[i])));
    }
    // What the side wrote must read back to the generator's values and octets; a writer that drops
    // or mangles strings fails here.
    if (!holds_everything<Side>(state, corpus, written, "write")) return;
    for (auto _ : state) {
        for (const auto& doc : docs) {
            const auto out = write_one<Side, kEscaped>(doc);
            // Taking the data pointer keeps the output from being optimised away without copying
            // it.
            benchmark::DoNotOptimize(text_of(out).data());
        }
    }
    // The count uses the input corpus octets even when escaping makes the output longer, so
    // escaped and raw writes compare time on equal work.
    state.SetBytesProcessed(state.iterations() * corpus.octets);
}

template <class Side>
void register_side(const std::vector<Corpus>& corpora) {
    for (const Corpus& corpus : corpora) {
        const std::string side = Side::kName;
        // Each corpus registers three benchmarks per side, named side/operation/corpus name.
        benchmark::RegisterBenchmark((side + "/parse/" + corpus.name).c_str(), parse<Side>, corpus);
        benchmark::RegisterBenchmark((side + "/write/" + corpus.name).c_str(), write<Side, false>,
                                     corpus);
        benchmark::RegisterBenchmark((side + "/write, non-ASCII escaped/" + corpus.name).c_str(),
                                     write<Side, true>, corpus);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<js::Value> small;
    // The 10,000 small requests become one corpus of 10,000 separate texts, each parsed and
    // written on its own.
    for (int i = 0; i < 10'000; ++i) small.push_back(small_request(i));
    // `static` gives the corpora program lifetime, so they outlive every registered benchmark run.
    static const std::vector<Corpus> corpora = {
        Corpus("JSON-RPC request with a 700 KiB attachment and 200 recipients", {large_request()}),
        Corpus("array of 1,000 identities, a third with non-ASCII names", {identity_array()}),
        Corpus("10,000 small JSON-RPC requests one by one", small),
    };
    register_side<Ours>(corpora);
    register_side<Nlohmann>(corpora);
    register_side<RapidJson>(corpora);
    benchmark::Initialize(&argc, argv);
    // Leftover arguments that the library did not recognise end the program with status 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

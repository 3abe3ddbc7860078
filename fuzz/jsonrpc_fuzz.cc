// Request bytes through the reader, the JSON-RPC layer on a test table (records, lists, Base64
// and length parameters, outputs) and the answer writer, as the server's endpoint runs them,
// with every log line built and written. Every answer must be UTF-8 and strict JSON (RFC 8259),
// whatever octets and nesting the request holds, and after each input the engine's live records
// must be back where they were.
//
// A top-level member "fail_alloc_after": n (ignored by the request handling) makes the engine's
// allocations fail after n successes, so that failure paths are explored too.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "json_spirit/json_spirit.hh"
#include "rpc/json_rpc.hh"
#include "rpc/logger.hh"
#include "rpc_test_support.hh"
#include "tavo_engine_testing.h"
#include "utf8/utf8.hh"

namespace {

constexpr const char* kCounted[] = {"messages", "identities", "list_nodes"};
long live_at_start[3];
rpc_test::TestAdapter* adapter;

[[noreturn]] void fail(const char* what, const std::string& reply)
{
    std::fprintf(stderr, "%s: %.300s\n", what, reply.c_str());
    std::abort();
}

// Strict JSON, checked apart from our reader (which is lenient and limits nesting): one value and
// nothing after it. Iterative, so any depth is checked.
class StrictJson {
public:
    explicit StrictJson(std::string_view text) : t_(text) {}

    bool valid()
    {
        std::vector<char> open;  // '{' or '[' of each container entered
        bool want_value = true;
        for (;;) {
            skip_blanks();
            if (want_value) {
                if (i_ == t_.size())
                    return false;
                const char c = t_[i_];
                if (c == '{' || c == '[') {
                    open.push_back(c);
                    ++i_;
                    skip_blanks();
                    if (i_ < t_.size() && t_[i_] == (c == '{' ? '}' : ']')) {
                        ++i_;
                        open.pop_back();
                        want_value = false;
                    } else if (c == '{' && !member_name()) {
                        return false;
                    }
                    continue;
                }
                if (!(c == '"' ? string() : c == '-' || std::isdigit(static_cast<unsigned char>(c)) ? number()
                                                                                                     : literal()))
                    return false;
                want_value = false;
            } else {
                if (open.empty())
                    return i_ == t_.size();
                if (i_ == t_.size())
                    return false;
                const char c = t_[i_++];
                if (c == ',') {
                    if (open.back() == '{' && (skip_blanks(), !member_name()))
                        return false;
                    want_value = true;
                } else if (c == (open.back() == '{' ? '}' : ']')) {
                    open.pop_back();
                } else {
                    return false;
                }
            }
        }
    }

private:
    void skip_blanks()
    {
        while (i_ < t_.size() && std::strchr(" \t\n\r", t_[i_]) != nullptr && t_[i_] != '\0')
            ++i_;
    }

    bool member_name()
    {
        if (i_ == t_.size() || t_[i_] != '"' || !string())
            return false;
        skip_blanks();
        return i_ < t_.size() && t_[i_++] == ':';
    }

    bool string()
    {
        for (++i_; i_ < t_.size(); ++i_) {
            const auto c = static_cast<unsigned char>(t_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c < 0x20)
                return false;
            if (c != '\\')
                continue;
            if (++i_ == t_.size())
                return false;
            if (t_[i_] == 'u') {
                for (int k = 0; k < 4; ++k) {
                    if (++i_ == t_.size() || !std::isxdigit(static_cast<unsigned char>(t_[i_])))
                        return false;
                }
            } else if (t_[i_] == '\0' || std::strchr("\"\\/bfnrt", t_[i_]) == nullptr) {
                return false;
            }
        }
        return false;
    }

    bool digits()
    {
        const std::size_t start = i_;
        while (i_ < t_.size() && std::isdigit(static_cast<unsigned char>(t_[i_])))
            ++i_;
        return i_ > start;
    }

    bool number()
    {
        if (t_[i_] == '-')
            ++i_;
        if (i_ < t_.size() && t_[i_] == '0')
            ++i_;
        else if (!digits())
            return false;
        if (i_ < t_.size() && t_[i_] == '.' && (++i_, !digits()))
            return false;
        if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
            ++i_;
            if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-'))
                ++i_;
            return digits();
        }
        return true;
    }

    bool literal()
    {
        for (const std::string_view word : {"true", "false", "null"}) {
            if (t_.substr(i_, word.size()) == word) {
                i_ += word.size();
                return true;
            }
        }
        return false;
    }

    std::string_view t_;
    std::size_t i_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Every line is built and written, to a sink.
    Logger::setDefaultTarget(Logger::File);
    Logger::start("jsonrpc-fuzz", "/dev/null");
    adapter = new rpc_test::TestAdapter;
    rpc_test::thread_session();
    for (int i = 0; i < 3; ++i)
        live_at_start[i] = tavo_test_live(kCounted[i]);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string body(reinterpret_cast<const char*>(data), size);
    js::Value request;
    const std::string failure = read_request(body, request);
    js::Object answer;
    if (failure.empty()) {
        const js::Value& fail_after = js::find_value(request.get_obj(), "fail_alloc_after");
        if (fail_after.type() == js::int_type)
            tavo_test_fail_alloc_after(fail_after.get_int64() & 0xFFFF);
        answer = call(rpc_test::test_table(), std::move(request.get_obj()), adapter);
    } else {
        answer = make_parse_error(failure, std::move(body));
    }
    const std::string reply = write_answer(std::move(answer), size, request_memory_limit(size));

    try {
        assert_utf8(reply);
    } catch (const illegal_utf8& e) {
        fail(e.what(), reply);
    }
    if (!StrictJson(reply).valid())
        fail("the answer is not JSON", reply);
    if (reply.rfind(R"({"jsonrpc":"2.0","id":)", 0) != 0)
        fail("the answer is no JSON-RPC answer", reply);

    tavo_test_reset(); // engine state and the allocation failure
    for (int i = 0; i < 3; ++i) {
        if (tavo_test_live(kCounted[i]) != live_at_start[i]) {
            std::fprintf(stderr, "live %s: %ld, expected %ld\n", kCounted[i], tavo_test_live(kCounted[i]),
                         live_at_start[i]);
            std::abort();
        }
    }
    return 0;
}

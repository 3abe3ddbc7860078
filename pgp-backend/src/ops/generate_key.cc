// Key generation: our layer checks the identity and builds the user ID; RNP generates the keys
// in two requests (a certify-only primary with the signing subkey, then the encryption subkey),
// and the certificate it exports goes through our parser into the key store.
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "frame.hh"
#include "ops/key_lifecycle.hh"
#include "openpgp/cert.hh"
#include "openpgp/userid.hh"
#include "records.hh"
#include "rnp/ffi.hh"
#include "state.hh"

namespace Tavo::Pgp {

namespace {

constexpr const char* kScope = "_pgp_generate_keypair";
constexpr const char* kGenerating = "Generating a key pair";
// 1092 days from creation, for the certificate; the subkeys get no expiration of their own.
constexpr unsigned kCertificateLifetime = 94348800;
// Identities with flags from here on get keys without a passphrase.
constexpr IdentityFlags kFlagsWithoutPassphrase = 0x400;
// RNP unlocks keys with passwords of at most 254 octets: a key protected with a longer
// passphrase would never open again (and from 256 octets on, generation itself fails deep inside
// RNP as "Bad parameters").
constexpr std::size_t kMaxPassphraseOctets = 254;

// The JSON members naming the algorithm of the primary key and signing subkey, and of the
// encryption subkey.
struct KeySuite {
    const char* signing;
    const char* encryption;
};

constexpr KeySuite kRsa2048{R"("type":"RSA","length":2048)", R"("type":"RSA","length":2048)"};
constexpr KeySuite kCurve25519{R"("type":"EDDSA")", R"("type":"ECDH","curve":"Curve25519")"};

// The keys the session's cipher suite asks for. Values without a suite of their own (8, which
// the backend never stores, or anything the engine put there itself) give Curve25519.
KeySuite key_suite(TavoCipherSuite suite) {
    switch (suite) {
        case cipher_suite::kDefault:
        case cipher_suite::kRsa2k:
            return kRsa2048;
        case cipher_suite::kCv25519:
            return kCurve25519;
        case cipher_suite::kP256:
            return {R"("type":"ECDSA","curve":"NIST P-256")", R"("type":"ECDH","curve":"NIST P-256")"};
        case cipher_suite::kP384:
            return {R"("type":"ECDSA","curve":"NIST P-384")", R"("type":"ECDH","curve":"NIST P-384")"};
        case cipher_suite::kP521:
            return {R"("type":"ECDSA","curve":"NIST P-521")", R"("type":"ECDH","curve":"NIST P-521")"};
        case cipher_suite::kRsa3k:
            return {R"("type":"RSA","length":3072)", R"("type":"RSA","length":3072)"};
        case cipher_suite::kRsa4k:
            return {R"("type":"RSA","length":4096)", R"("type":"RSA","length":4096)"};
        default:
            return kCurve25519;
    }
}

// `text` as a JSON string: quotes, backslashes and control characters escaped, so that no user
// ID can change the request around it. UTF-8 passes as it is.
std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(ch);
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out.push_back(ch);
        }
    }
    out.push_back('"');
    return out;
}

std::string key_request(const char* algorithm, const char* usage, const std::string& extra, bool protect) {
    std::string request = "{" + std::string(algorithm) + R"(,"usage":[")" + usage + R"("])" + extra;
    if (protect) request += R"(,"protection":{"cipher":"AES256","hash":"SHA256"})";
    return request + "}";
}

// The certify-only primary key with its user ID and the signing subkey. Both subkeys need an
// explicit expiration of 0: without one RNP gives subkeys two years.
std::string primary_request(const KeySuite& suite, const std::string& user_id, bool protect) {
    const std::string primary_extra = R"(,"userid":)" + json_string(user_id) +
                                      R"(,"expiration":)" + std::to_string(kCertificateLifetime) +
                                      R"(,"preferences":{"hashes":["SHA512","SHA384","SHA256","SHA224"],)"
                                      R"("ciphers":["AES256","AES192","AES128"],)"
                                      R"("compression":["ZLIB","ZIP","Uncompressed"]})";
    return R"({"primary":)" + key_request(suite.signing, "certify", primary_extra, protect) +
           R"(,"sub":)" + key_request(suite.signing, "sign", R"(,"expiration":0)", protect) + "}";
}

// The encryption subkey of the primary key with this grip. RNP flags it 0x0C.
std::string encryption_subkey_request(const KeySuite& suite, const std::string& primary_grip, bool protect) {
    return R"({"sub":)" +
           key_request(suite.encryption, "encrypt",
                       R"(,"expiration":0,"primary":{"grip":")" + primary_grip + R"("})", protect) +
           "}";
}

// The primary key's grip in RNP's answer to the first request, which has the fixed shape
// {"primary":{"grip":"<40 hex digits>"},"sub":{...}}.
std::optional<std::string> primary_grip(std::string_view results) {
    const std::size_t primary = results.find(R"("primary")");
    if (primary == std::string_view::npos) return std::nullopt;
    const std::size_t member = results.find(R"("grip")", primary);
    if (member == std::string_view::npos) return std::nullopt;
    const std::size_t open = results.find('"', member + 6);
    const std::size_t close = open == std::string_view::npos ? open : results.find('"', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string grip(results.substr(open + 1, close - open - 1));
    if (grip.empty() || grip.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos) return std::nullopt;
    return grip;
}

// A line in the export's own scope, when tracing.
template <class MakeMessage>
void trace(MakeMessage&& make) {
    if (trace_enabled()) trace_in_scope(kScope, make());
}

// RNP's request and its answer, or RNP's failure.
rnp::RnpResult<std::string> generate(rnp::Context& context, const std::string& request) {
    char* raw = nullptr;
    const rnp_result_t result = rnp_generate_key_json(context.get(), request.c_str(), &raw);
    const rnp::RnpBuffer results(raw);
    if (auto failed = rnp::check(result)) return *failed;
    return std::string(results ? results.get() : "");
}

// The new certificate with its secret keys, protected with `passphrase` when given.
Result<openpgp::Cert> generate_cert(const KeySuite& suite, const std::string& user_id, std::time_t when,
                                    const std::optional<Passphrase>& passphrase) {
    auto failed = [](Cause cause) { return recorded(&BackendError::CannotCreateKey, std::move(cause), kGenerating); };
    if (passphrase && passphrase->size() > kMaxPassphraseOctets) {
        return failed(Cause("the passphrase for new keys has " + std::to_string(passphrase->size()) +
                            " octets, more than the " + std::to_string(kMaxPassphraseOctets) + " RNP takes"));
    }
    rnp::RnpResult<rnp::Context> created = rnp::Context::create();
    if (!created.ok()) return failed(std::move(created).error());
    rnp::Context& context = created.value();
    if (when > 0) {
        // Key packets hold 32-bit times: a later one would be written as another time.
        if (when > std::numeric_limits<std::uint32_t>::max()) {
            return failed(
                Cause("creation time " + std::to_string(when) + " is after the last time OpenPGP can express"));
        }
        if (auto refused = context.set_timestamp(static_cast<std::uint64_t>(when))) return failed(*refused);
    }
    const bool protect = passphrase.has_value();
    if (protect) context.answer_generation_passwords(&*passphrase);

    rnp::RnpResult<std::string> first = generate(context, primary_request(suite, user_id, protect));
    if (!first.ok()) return failed(std::move(first).error());
    const std::optional<std::string> grip = primary_grip(first.value());
    if (!grip) return failed(Cause("no primary key grip in the generation result"));
    rnp::RnpResult<std::string> second = generate(context, encryption_subkey_request(suite, *grip, protect));
    if (!second.ok()) return failed(std::move(second).error());
    context.answer_generation_passwords(nullptr);

    rnp_key_handle_t raw_key = nullptr;
    if (auto refused = rnp::check(rnp_locate_key(context.get(), "grip", grip->c_str(), &raw_key))) {
        return failed(*refused);
    }
    const rnp::KeyPtr primary(raw_key);
    if (!primary) return failed(rnp::cause_of(RNP_ERROR_KEY_NOT_FOUND));
    rnp::RnpResult<rnp::SecretMemoryOutput> output = rnp::SecretMemoryOutput::create();
    if (!output.ok()) return failed(std::move(output).error());
    if (auto refused = rnp::check(rnp_key_export(primary.get(), output.value().get(),
                                                 RNP_KEY_EXPORT_SECRET | RNP_KEY_EXPORT_SUBKEYS))) {
        return failed(*refused);
    }
    rnp::RnpResult<std::span<const std::uint8_t>> exported = output.value().finish();
    if (!exported.ok()) return failed(std::move(exported).error());
    openpgp::Result<openpgp::Cert> cert = openpgp::parse_cert(exported.value());
    if (!cert) return failed(Cause::from(cert.error()));
    return std::move(cert).value();
}

// The user ID from the chosen name (none: the address alone), in up to three attempts: as
// given, with parentheses made brackets, with everything but ASCII letters and digits made '_'.
Result<std::string> user_id_for(const std::optional<std::string>& name, const std::string& address) {
    openpgp::Result<std::string> made = openpgp::new_user_id(name, address);
    if (!made && name) {
        std::string bracketed = *name;
        for (char& c : bracketed) {
            if (c == '(') c = '[';
            if (c == ')') c = ']';
        }
        trace([&] { return "Invalid username, trying '" + bracketed + "'"; });
        made = openpgp::new_user_id(bracketed, address);
    }
    if (!made && name) {
        std::string plain;
        for (std::size_t i = 0; i < name->size();) {
            const auto c = static_cast<unsigned char>((*name)[i]);
            const bool ascii_alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
            plain.push_back(ascii_alnum ? static_cast<char>(c) : '_');
            // One '_' per character: skip the continuation bytes of a multi-byte sequence.
            for (++i; i < name->size() && (static_cast<unsigned char>((*name)[i]) & 0xC0) == 0x80;) ++i;
        }
        trace([&] { return "Invalid username, trying '" + plain + "'"; });
        made = openpgp::new_user_id(plain, address);
    }
    if (made) return std::move(made).value();
    return recorded_unknown_error(Cause::from(made.error()), "Constructing user ID");
}

// An optional text in the trace's debug form.
std::string debug_form(const std::optional<std::string>& text) { return text ? "\"" + *text + "\"" : "None"; }

// The cause under which a lower error of the backend is reported again.
Cause cause_from(const BackendError& error) {
    return error.cause() != nullptr ? Cause(error.display(), *error.cause()) : Cause(error.display());
}

}  // namespace

Outcome generate_keypair(TavoSession* session, TavoIdentity* identity, std::time_t when) {
    if (session == nullptr) return BackendError::IllegalValue("session may not be NULL");
    BackendState& state = backend_state(session);
    if (identity == nullptr) return BackendError::IllegalValue("TavoIdentity may not be NULL");
    trace([&] { return "identity: " + identity_report(*identity); });

    std::optional<Passphrase> passphrase;
    if (identity->flags < kFlagsWithoutPassphrase && new_key_pass_enabled(*session)) {
        passphrase = generation_passphrase(*session);
        if (!passphrase) return BackendError::PassphraseForNewKeysRequired();
    }
    trace([&] { return std::string("password protected: ") + (passphrase ? "yes" : "no"); });

    if (identity->address == nullptr) return BackendError::IllegalValue("identity->address must be non-NULL");
    const std::string address = identity->address;
    if (std::optional<std::string> bad = openpgp::utf8_error(address)) {
        return BackendError::IllegalValue("identity->address must be UTF-8 encoded: " + *bad);
    }
    trace([&] { return "identity.address: " + address; });

    std::optional<std::string> name;
    if (identity->username != nullptr) {
        name = identity->username;
        if (std::optional<std::string> bad = openpgp::utf8_error(*name)) {
            return BackendError::IllegalValue("identity->username must be UTF-8 encoded: " + *bad);
        }
        if (*name == address) name.reset();
    }
    trace([&] { return "identity.username: " + debug_form(name); });

    Result<std::string> user_id = user_id_for(name, address);
    if (!user_id.ok()) return std::move(user_id).error();

    Result<openpgp::Cert> cert = generate_cert(key_suite(session->cipher_suite), user_id.value(), when, passphrase);
    if (!cert.ok()) return std::move(cert).error();
    const openpgp::Fingerprint fpr = cert.value().fingerprint();
    Result<SaveOutcome> saved = state.keystore.cert_save(std::move(cert).value());
    if (!saved.ok()) return recorded(&BackendError::CannotCreateKey, cause_from(saved.error()), "Saving new key");

    set_identity_fpr(state.alloc, identity, fpr);
    return kSuccess;
}

}  // namespace Tavo::Pgp

// Helpers for the tests of encryption and signing: the GnuPG-made secret-key fixtures
// (tsk-*.asc, see fixtures/make_secret_fixtures.sh), the writing exports with their out values
// turned into plain values, and the packets of what they wrote.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <botan/cipher_mode.h>

#include "cert_builder.hh"
#include "key_store_harness.hh"
#include "openpgp/cert.hh"
#include "openpgp/packet.hh"
#include "openpgp/session_key.hh"

namespace tavo_test {

// The passphrase of the tsk-<suite> fixtures.
inline constexpr const char* kFixturePassphrase = "fixture-passphrase";
// The key-generation suites, as the fixtures name them.
inline constexpr const char* kSuites[] = {"rsa2048",  "rsa3072",  "rsa4096", "cv25519",
                                          "nistp256", "nistp384", "nistp521"};

// The primary fingerprint, and the fingerprints of the subkeys in stored order, of a fixture.
struct FixtureKeys {
    std::string primary;
    std::vector<std::string> subkeys;
    std::vector<std::string> subkey_ids;  // key IDs, same order
};
FixtureKeys fixture_keys(const openpgp::Cert& cert);

// The tsk-signers certificate with each signing subkey's secret material taken from one of
// its three exports: "clear" (unprotected), "first" or "second" (the passphrase of that name
// followed by "-passphrase"). The primary and the encryption subkey come from "first".
openpgp::Cert signers_cert(const std::string& first_signer, const std::string& second_signer);

// What a writing export handed back.
struct Written {
    std::int32_t status;
    std::string text;        // empty on failure
    bool outputs_reset;      // the out pointer is null and the length 0
    bool outputs_untouched;  // the out values are as the caller set them
};

// What pgp_decrypt_and_verify handed back.
struct Decrypted {
    std::int32_t status;
    std::optional<std::string> plaintext;   // none: *ptext is null (or untouched)
    std::size_t psize;
    bool ptext_untouched;                   // the arguments failed their checks before the reset
    bool keylist_written;                   // else *keylist kept the caller's value
    std::vector<std::string> keylist;
    bool filename_written;                  // else *filename_ptr kept the caller's value
    std::optional<std::string> filename;    // none: null was stored
};

// What pgp_verify_text handed back.
struct Verified {
    std::int32_t status;
    bool keylist_written;
    std::vector<std::string> keylist;
};

// fixtures/messages/<name> (see fixtures/make_message_fixtures.sh).
std::string message_fixture(const std::string& name);
// The certificate with its secret key material taken out.
openpgp::Cert public_part(const openpgp::Cert& cert);
// The binary packets of an armored message, and back.
std::string dearmored(const std::string& armored);
std::string armored_message(const std::string& binary);

// Writes `message` as a seed of the decryption fuzzer (fuzz/corpus/pgp_decrypt_fuzz) when
// TAVO_WRITE_DECRYPT_SEEDS names a directory. Messages over 4 KiB are left out: libFuzzer would
// make its inputs that long.
void write_seed(const std::string& name, const std::string& message);

// The packets inside an armored message (empty when it does not decode).
std::vector<openpgp::Packet> message_packets(const std::string& armored);
// The recipient key IDs of the PKESK packets, in order.
std::vector<std::string> pkesk_key_ids(const std::vector<openpgp::Packet>& packets);

// A literal data packet (binary, date 0) with the file name `name` around `data`.
std::string literal_packet(std::string_view name, std::string_view data);
// `packets` encrypted by RNP as they are, without a literal packet or compression around them,
// to the key `key` (a fingerprint) of `recipient`: an integrity-protected container around any
// contents.
std::string rnp_message_around(const openpgp::Cert& recipient, const std::string& key, std::string_view packets);

// A binary message cut at its encryption container: the packets in front, the container's tag
// and its whole body (gpg may write it in partial lengths; it is written back in one).
struct SplitMessage {
    std::string head;
    std::uint8_t tag = 0;
    std::string body;

    std::string joined() const { return joined(tag, body); }
    std::string joined(std::uint8_t container_tag, const std::string& container_body) const;
};
SplitMessage split(const std::string& binary);

// The session key that the first PKESK of `binary` holds for `key`.
openpgp::SessionKey session_key_of(const std::string& binary, const openpgp::Key& key);
// OpenPGP's CFB without resynchronisation, which is CFB from a zero IV.
std::string cfb(const openpgp::SessionKey& key, const std::string& data, Botan::Cipher_Dir direction);
std::size_t block_size(const openpgp::SessionKey& key);
// A sound SEIPD body around `packets`: the version octet, then, encrypted with `key`, a prefix
// whose last two octets repeat, the packets and their modification detection code packet.
std::string seipd_body(const openpgp::SessionKey& key, std::string_view packets);

// A packet of `tag` around `body`, in one length.
std::string packet(std::uint8_t tag, std::string_view body);
// The same in partial lengths: a first chunk of `first` octets, then chunks of `chunk` octets
// (both powers of two), and what is left in a last chunk of its own length (maybe none).
std::string partial_packet(std::uint8_t tag, std::string_view body, std::size_t first, std::size_t chunk);

// Compression algorithms of compressed data packets.
inline constexpr std::uint8_t kStored = 0;
inline constexpr std::uint8_t kZip = 1;
inline constexpr std::uint8_t kZlib = 2;
inline constexpr std::uint8_t kBzip2 = 3;
// The body of a compressed data packet of `algorithm` around `inner`, and the packet.
std::string compressed_body(std::uint8_t algorithm, const std::string& inner);
std::string compressed_packet(std::uint8_t algorithm, const std::string& inner);

// A detached signature by `by` over `text` (a signature packet, binary), made as `spec` says
// and then, when given, its body changed by `damage`.
std::string detached_signature(const BuiltKey& by, std::string_view text, const SigSpec& spec,
                               void (*damage)(std::vector<std::uint8_t>& body) = nullptr);

// Hand-made detached signatures with something wrong in each (and one good one): by `signer`,
// whose certificate with a signing key is to be stored, or by `stranger`, who is not; `now` is
// the time of the check. Each with the text to verify, the status, and the start of the check's
// trace line (after " Helper::check: ").
struct SignatureCase {
    const char* what;
    std::string signature;
    std::string text;
    std::int32_t status;
    std::string check_line;
};
std::vector<SignatureCase> hand_made_signatures(const BuiltKey& signer, const BuiltKey& stranger, std::uint32_t now);

class MessageTest : public KeyStoreTest {
protected:
    // Imports a certificate (with secret material where it has it) and returns its keys.
    FixtureKeys store(const openpgp::Cert& cert);
    // Imports fixtures/<name>.asc and returns its keys.
    FixtureKeys store_fixture(const std::string& name);
    // Stores a certificate made here, created at `created`: an Ed25519 primary key that may
    // certify and sign, with one user ID; returns the key.
    BuiltKey store_made_signer(std::uint32_t created);

    // The session's current passphrase (nullopt: none configured).
    void use_passphrase(std::optional<std::string> passphrase);

    Written encrypt(const std::vector<std::string>& keys, std::string_view text, bool sign);
    Written encrypt_list(const Tavo::Pgp::StringListItem* keylist, std::string_view text, bool sign);
    Written sign(const std::string& fpr, std::string_view text);

    // pgp_decrypt_and_verify with somewhere to put the file name (or a null filename_ptr).
    Decrypted decrypt(std::string_view message, bool with_filename = true);
    // pgp_verify_text, with a key list pointer or a null one.
    Verified verify(std::string_view text, std::string_view signature, bool with_keylist = true);

    // Every row of keys.db as text, for "nothing stored changed".
    std::vector<std::string> stored_rows();

private:
    std::string passphrase_;
};

}  // namespace tavo_test

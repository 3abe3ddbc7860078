// The bodies of the exports that write and read OpenPGP messages. Each runs inside its export's frame;
// the outcome is what the frame turns into the status, and the contract is the export's
// (exports.hh).
#pragma once

#include <cstddef>

#include "error.hh"
#include "tavo/engine_records.hh"

namespace Tavo::Pgp {

// pgp_encrypt_only (sign false) and pgp_encrypt_and_sign (sign true).
Outcome encrypt_sign_optional(TavoSession* session, const StringListItem* keylist, const char* ptext, std::size_t psize,
                              char** ctext, std::size_t* csize, bool sign);

// pgp_sign_only.
Outcome sign_only(TavoSession* session, const char* fpr, const char* ptext, std::size_t psize, char** stext,
                  std::size_t* ssize);

// pgp_decrypt_and_verify. The plaintext limit is plaintext_limit(csize).
Outcome decrypt_and_verify(TavoSession* session, const char* ctext, std::size_t csize, const char* dsigtext,
                           char** ptext, std::size_t* psize, StringListItem** keylist, char** filename_ptr);

// pgp_verify_text.
Outcome verify_text(TavoSession* session, const char* text, std::size_t size, const char* signature,
                    std::size_t sig_size, StringListItem** keylist);

}  // namespace Tavo::Pgp

/*
 * Wraps engine and adapter-library calls for the method table: a rating that also tells whether
 * every "to" and "cc" recipient is a Tavo user, the OpenPGP program path as a string or an
 * exception, and starting and stopping synchronisation.
 */
#include "local_functions.hh"

#include <cstdint>
#include <stdexcept>

#include "sync.hh"
#include "tavo_status.hh"

TAVO_STATUS outgoing_message_rating_with_partner_info(TAVO_SESSION session, message* msg, TAVO_rating* rating,
                                                      bool* only_Tavo_partners) {
    const TAVO_STATUS status = outgoing_message_rating(session, msg, rating);
    // The null check comes first so `msg` is never dereferenced when null; the rating is compared
    // as a signed 32-bit number.
    if (msg == nullptr || static_cast<std::int32_t>(*rating) < static_cast<std::int32_t>(TAVO_rating_reliable))
        *only_Tavo_partners = false;
    else
        *only_Tavo_partners = !has_non_Tavo_user(session, msg->to) && !has_non_Tavo_user(session, msg->cc);
    return status;
}

bool has_non_Tavo_user(TAVO_SESSION, const identity_list* il) {
    for (; il != nullptr; il = il->next) {
        if (il->ident == nullptr) continue;
        // Setting bit 0x80 folds both Tavo types together: 0x7f and 0xff each give 0xff, while
        // 0x38 gives 0xb8, which is below and marks a non-Tavo user.
        const std::int32_t comm_type = static_cast<std::int32_t>(il->ident->comm_type) | 0x80;
        if (comm_type < 0xff) return true;
    }
    return false;
}

std::string getBinaryPath() {
    const char* gpg_path = nullptr;
    const TAVO_STATUS status = get_binary_path(TAVO_crypt_OpenPGP, &gpg_path);
    if (status == TAVO_STATUS_OK && gpg_path != nullptr) return gpg_path;  // the engine keeps the text
    throw std::runtime_error("getBinaryPath returns error: " + Tavo::status_to_string(status));
}

namespace Tavo::mini {

void startSync() {
    Tavo::Adapter::start_sync();
}

void stopSync() {
    Tavo::Adapter::stop_sync();
}

}  // namespace Tavo::mini

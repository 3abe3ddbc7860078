// The backend's own view of the engine's records against the engine's declarations.
#include <cstddef>

#include <gtest/gtest.h>

#include "state.hh"
#include "tavo_engine.h"

namespace {

namespace pgp = Tavo::Pgp;

static_assert(sizeof(pgp::TavoIdentity) == sizeof(Tavo_identity));
static_assert(offsetof(pgp::TavoIdentity, address) == offsetof(Tavo_identity, address));
static_assert(offsetof(pgp::TavoIdentity, fpr) == offsetof(Tavo_identity, fpr));
static_assert(offsetof(pgp::TavoIdentity, user_id) == offsetof(Tavo_identity, user_id));
static_assert(offsetof(pgp::TavoIdentity, username) == offsetof(Tavo_identity, username));
static_assert(offsetof(pgp::TavoIdentity, comm_type) == offsetof(Tavo_identity, comm_type));
static_assert(offsetof(pgp::TavoIdentity, lang) == offsetof(Tavo_identity, lang));
static_assert(offsetof(pgp::TavoIdentity, me) == offsetof(Tavo_identity, me));
static_assert(offsetof(pgp::TavoIdentity, flags) == offsetof(Tavo_identity, flags));
static_assert(offsetof(pgp::StringListItem, next) == offsetof(stringlist_t, next));
static_assert(offsetof(pgp::TavoIdentityListItem, next) == offsetof(identity_list, next));

// The numbers the engine passes to pgp_init_, taken from its own header, pass the check.
TEST(EngineLayout, EngineRecordsPassTheInterfaceCheck) {
    using S = struct _TavoSession;
    EXPECT_NO_THROW(pgp::check_interface({
        sizeof(S),
        offsetof(S, cookie),
        offsetof(S, curr_passphrase),
        offsetof(S, new_key_pass_enable),
        offsetof(S, generation_passphrase),
        offsetof(S, cipher_suite),
        sizeof(TAVO_STATUS),
        sizeof(TAVO_comm_type),
        sizeof(TAVO_enc_format),
        sizeof(identity_flags_t),
        sizeof(TAVO_CIPHER_SUITE),
        sizeof(stringlist_t),
        sizeof(Tavo_identity),
        sizeof(identity_list),
        sizeof(timestamp),
        0xdeadbeef,
    }));
}

}  // namespace

// Engine threads with their own sessions on one per-user directory.
#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine_harness.hh"
#include "frame.hh"
#include "state.hh"
#include "synthetic_certs.hh"

namespace {

using namespace tavo_test;

// Each thread opens its own session on the same fresh directory and stores one certificate. It
// must then find all kThreads certificates, so every session sees rows written through the other
// sessions' connections.
TEST(BackendThreads, SessionsOnOneDirectorySeeEachOthersCertificates) {
    TempDir dir;
    const std::string path = dir.str();
    constexpr int kThreads = 4;
    std::vector<openpgp::Fingerprint> fprs;
    std::vector<std::vector<std::uint8_t>> certs;
    // Seeds 500 to 503 give four distinct certificates, and fprs[i] is the fingerprint of
    // certs[i].
    for (int i = 0; i < kThreads; ++i) {
        certs.push_back(synthetic_cert({.seed = 500u + i, .user_ids = {"t" + std::to_string(i) + "@example.org"}}));
        fprs.push_back(parse_or_die(certs.back()).fingerprint());
    }
    std::latch started(kThreads);  // every session attached and its certificate stored
    // No lookup starts until every thread has attached and stored its certificate, or failed. A
    // thread whose pgp_init failed still arrives here before it returns; without that, the other
    // threads would wait forever.
    std::latch stored(kThreads);
    std::atomic<int> failures{0};
    auto engine_thread = [&](int me) {
        EngineSession session;
        InitArgs args;
        args.session = session.handle();
        args.directory = path.c_str();
        started.arrive_and_wait();  // open the fresh database at the same time
        const bool attached = call_pgp_init(args) == 0;
        auto* record = reinterpret_cast<Tavo::Pgp::TavoSession*>(&session);
        // When pgp_init fails, the store is not attempted and only one failure is counted.
        if (!attached || !store_cert_rows(Tavo::Pgp::backend_state(record).keystore.connection().handle(), certs[me])) {
            ++failures;
        }
        stored.arrive_and_wait();
        if (!attached) return;
        for (int other = 0; other < kThreads; ++other) {
            if (!Tavo::Pgp::backend_state(record).keystore.cert_find(fprs[other], false).ok()) ++failures;
        }
        const char* binary = nullptr;
        // trace_depth must read zero once these calls have returned.
        if (pgp_binary(&binary) != 0 || Tavo::Pgp::trace_depth() != 0) ++failures;
        if (pgp_release(session.handle()) != 0) ++failures;
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back(engine_thread, i);
    // Every thread is joined before failures is read, so each count is in.
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace

/*
 * Exercises utility::locked_queue, a queue shared by threads that takes elements at either end and
 * hands them out from the front, either blocking in pop_front or in try_pop_front with an optional
 * time limit. waiting() counts consumers blocked in a try_pop_front with a nonzero limit, and
 * wait_for_waiting uses it so a test pushes only after a consumer is known to wait. An optional
 * deleter template argument receives each element that clear() or the destructor discards;
 * record_delete logs these into deleted.
 */
#include "locked_queue.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Records every element the queue hands to its deleter.
std::vector<int*> deleted;
// Only records, since the queued pointers point at stack variables; tests clear deleted before
// checking it.
void record_delete(int* p)
{
    deleted.push_back(p);
}

using IntQueue = utility::locked_queue<int>;
using PtrQueue = utility::locked_queue<int*, record_delete>;

// Spins until exactly n consumers wait; it never returns if that count is not reached.
void wait_for_waiting(const IntQueue& q, int n)
{
    while (q.waiting() != n) {
        std::this_thread::yield();
    }
}

}  // namespace

TEST(LockedQueue, OrderOfBothEnds)
{
    IntQueue q;
    int out = 0;
    q.push_front(1);
    q.push_front(2);
    ASSERT_TRUE(q.try_pop_front(out, 0s));
    EXPECT_EQ(out, 2) << "push_front: newest first";
    ASSERT_TRUE(q.try_pop_front(out, 0s));
    EXPECT_EQ(out, 1);

    q.push_back(1);
    q.push_back(2);
    EXPECT_EQ(q.back(), 2);
    EXPECT_EQ(q.size(), 2u) << "back() leaves the element queued";
    EXPECT_EQ(q.pop_front(), 1);
    EXPECT_EQ(q.pop_front(), 2);
    EXPECT_EQ(q.size(), 0u);
}

// A zero limit on an empty queue returns false at once, leaves out unchanged and never counts as
// waiting.
TEST(LockedQueue, ZeroLimitDoesNotWait)
{
    IntQueue q;
    int out = 7;
    EXPECT_FALSE(q.try_pop_front(out, 0s));
    EXPECT_EQ(out, 7);
    EXPECT_EQ(q.waiting(), 0);

    q.push_back(3);
    EXPECT_TRUE(q.try_pop_front(out, 0s));
    EXPECT_EQ(out, 3);
}

TEST(LockedQueue, PopWithoutLimitNeverCountsAsWaiting)
{
    IntQueue q;
    int out = 7;
    std::thread consumer([&] { q.try_pop_front(out, 1s); });
    wait_for_waiting(q, 1);
    EXPECT_FALSE(q.try_pop_front(out));  // beside a waiting consumer: no wait, not counted
    EXPECT_EQ(q.waiting(), 1);
    EXPECT_EQ(out, 7);
    // The waiting consumer takes 4, so after the join the queue is empty and 5 is popped ahead of
    // 6.
    q.push_back(4);
    consumer.join();
    q.push_back(5);
    q.push_back(6);
    EXPECT_TRUE(q.try_pop_front(out));
    EXPECT_EQ(out, 5);
    EXPECT_EQ(q.size(), 1u);
}

TEST(LockedQueue, TimeoutRestoresWaitingCount)
{
    IntQueue q;
    int out = 7;
    bool got = true;
    std::thread consumer([&] { got = q.try_pop_front(out, 1s); });
    wait_for_waiting(q, 1);
    consumer.join();
    EXPECT_FALSE(got);
    EXPECT_EQ(out, 7) << "a time-out leaves out unchanged";
    EXPECT_EQ(q.waiting(), 0);
}

TEST(LockedQueue, PushWakesWaitingConsumers)
{
    IntQueue q;
    int timed_out = 0;
    int blocking_out = 0;
    bool got = false;
    // The long limit only bounds a hang; the push must wake the consumer well before it.
    std::thread timed([&] { got = q.try_pop_front(timed_out, 60s); });
    wait_for_waiting(q, 1);
    q.push_back(5);
    timed.join();
    EXPECT_TRUE(got);
    EXPECT_EQ(timed_out, 5);
    EXPECT_EQ(q.waiting(), 0);

    std::thread blocking([&] { blocking_out = q.pop_front(); });
    // The pause only makes blocking likely; pop_front returns 6 whether the push comes before or
    // after it starts waiting.
    std::this_thread::sleep_for(10ms);
    q.push_front(6);
    blocking.join();
    EXPECT_EQ(blocking_out, 6);
}

TEST(LockedQueue, BackOfEmptyOrNull)
{
    PtrQueue q;
    try {
        q.back();
        FAIL() << "no exception";
    } catch (const std::underflow_error& e) {
        EXPECT_STREQ(e.what(), "queue empty");
    }
    // A null pointer is an ordinary element that back() returns.
    q.push_back(nullptr);
    EXPECT_EQ(q.back(), nullptr);
    EXPECT_EQ(q.size(), 1u);
}

TEST(LockedQueue, DeleterRunsOncePerRemainingElement)
{
    int a = 1, b = 2, c = 3, d = 4;
    deleted.clear();
    {
        PtrQueue q;
        q.push_back(&a);
        q.push_back(nullptr);  // passed on like any other element
        q.push_back(&b);
        int* taken = nullptr;
        ASSERT_TRUE(q.try_pop_front(taken, 0s));
        EXPECT_EQ(taken, &a);

        // Only the two elements still queued reach the deleter, front first, null included; &a was
        // taken out and is not passed to it.
        q.clear();
        EXPECT_EQ(deleted, (std::vector<int*>{nullptr, &b}));
        EXPECT_EQ(q.size(), 0u);

        q.push_back(&c);
        // d goes in front of c, so the destructor hands d to the deleter first.
        q.push_front(&d);
        deleted.clear();
    }  // the destructor clears what is left
    EXPECT_EQ(deleted, (std::vector<int*>{&d, &c}));

    IntQueue plain;  // no deleter: clear only removes
    plain.push_back(1);
    plain.clear();
    EXPECT_EQ(plain.size(), 0u);
}

// Four producers push 2000 distinct values, 0 to 1999, alternating ends, while three consumers
// drain the queue concurrently.
TEST(LockedQueue, ManyProducersAndConsumers)
{
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 500;
    constexpr int kTotal = kProducers * kPerProducer;
    constexpr int kStop = -1;
    IntQueue q;
    std::vector<std::vector<int>> received(3);

    std::vector<std::thread> consumers;
    for (auto& mine : received) {
        consumers.emplace_back([&q, &mine] {
            int value = 0;
            while (true) {
                // The limit turns a hang into a failure; ASSERT only returns from this lambda,
                // ending that consumer.
                ASSERT_TRUE(q.try_pop_front(value, 60s));
                if (value == kStop) {
                    return;
                }
                mine.push_back(value);
            }
        });
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&q, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                if (i % 2 == 0) {
                    q.push_back(p * kPerProducer + i);
                } else {
                    q.push_front(p * kPerProducer + i);
                }
            }
        });
    }
    for (auto& t : producers) {
        t.join();
    }
    // Behind every element: each consumer takes exactly one of these last.
    for (std::size_t c = 0; c < received.size(); ++c) {
        // Pushed only after every producer has joined, so no value can be queued behind a stop
        // value.
        q.push_back(kStop);
    }
    for (auto& t : consumers) {
        t.join();
    }

    std::vector<int> all;
    for (const auto& r : received) {
        all.insert(all.end(), r.begin(), r.end());
    }
    std::sort(all.begin(), all.end());
    // Sorted, the values must be exactly 0 to kTotal-1: none lost and none handed out twice.
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kTotal));
    for (int i = 0; i < kTotal; ++i) {
        ASSERT_EQ(all[static_cast<std::size_t>(i)], i) << "every element exactly once";
    }
    EXPECT_EQ(q.size(), 0u);
    EXPECT_EQ(q.waiting(), 0);
}

// A double-ended queue shared by threads: producers push at either end, consumers take from
// the front and may wait for an element, with or without a time limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace utility {

// Thread-safety: every operation may be called from any thread; one recursive mutex
// serialises them all.
//
// Ownership: elements are stored by value. An element taken out by a consumer becomes the
// consumer's; an element still queued when the queue is cleared or destroyed is passed to
// `Deleter` once (when `Deleter` is not null), front to back.
template <class T, void (*Deleter)(T) = nullptr>
class locked_queue {
public:
    using Mutex = std::recursive_mutex;

    locked_queue() = default;
    ~locked_queue() { clear(); }

    locked_queue(const locked_queue&) = delete;
    locked_queue& operator=(const locked_queue&) = delete;

    void push_back(const T& element)
    {
        {
            std::lock_guard<Mutex> lock(_mtx);
            _q.push_back(element);
        }
        _cv.notify_one();  // after unlocking, so the woken consumer need not wait for us
    }

    void push_front(const T& element)
    {
        {
            std::lock_guard<Mutex> lock(_mtx);
            _q.push_front(element);
        }
        _cv.notify_one();
    }

    // Waits without limit for an element. Not counted in waiting().
    T pop_front()
    {
        std::unique_lock<Mutex> lock(_mtx);
        _cv.wait(lock, [this] { return !_q.empty(); });
        T element = std::move(_q.front());
        _q.pop_front();
        return element;
    }

    // Waits at most `limit` for an element. Returns true and moves the front element into
    // `out`, or returns false with `out` unchanged.
    bool try_pop_front(T& out, std::chrono::seconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::unique_lock<Mutex> lock(_mtx);
        ++_waiting;
        const bool found = _cv.wait_until(lock, deadline, [this] { return !_q.empty(); });
        --_waiting;
        if (!found) {
            return false;
        }
        out = std::move(_q.front());
        _q.pop_front();
        return true;
    }

    // Moves the front element into `out` and returns true when there is one; otherwise returns
    // false at once, with `out` unchanged. Never waits, and is not counted in waiting().
    bool try_pop_front(T& out)
    {
        std::lock_guard<Mutex> lock(_mtx);
        if (_q.empty()) {
            return false;
        }
        out = std::move(_q.front());
        _q.pop_front();
        return true;
    }

    // A copy of the back element, which stays queued. Throws std::underflow_error when empty.
    T back() const
    {
        std::lock_guard<Mutex> lock(_mtx);
        if (_q.empty()) {
            throw std::underflow_error("queue empty");
        }
        return _q.back();
    }

    // Drops every element, passing each to Deleter first. Wakes nobody.
    void clear()
    {
        std::lock_guard<Mutex> lock(_mtx);
        // Through a variable: comparing a function of another library with null is no
        // constant expression, and a direct comparison draws -Waddress.
        void (*const deleter)(T) = Deleter;
        if (deleter != nullptr) {
            for (const T& element : _q) {
                deleter(element);
            }
        }
        _q.clear();
    }

    std::size_t size() const
    {
        std::lock_guard<Mutex> lock(_mtx);
        return _q.size();
    }

    // Consumers inside try_pop_front at this moment.
    int waiting() const
    {
        std::lock_guard<Mutex> lock(_mtx);
        return _waiting;
    }

private:
    int _waiting = 0;                  // consumers inside try_pop_front; guarded by _mtx
    mutable Mutex _mtx;                // guards every field
    std::condition_variable_any _cv;   // signalled after every push
    std::deque<T> _q;                  // front first
};

}  // namespace utility

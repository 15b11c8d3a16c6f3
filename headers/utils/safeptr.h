#pragma once
// SafePtr: a shared object together with the mutex that guards it, reached
// only through proxies that hold the mutex locked for as long as they live.
// Copies share both the object and the mutex, so a component can hand another
// one a handle on its table without giving up the locking.
//
//   SafePtr<std::set<int>> table;
//   table->insert(1);                 // locked for the full expression
//   {
//       auto locked = *table;         // locked for the block
//       for (int v : *locked) ...
//   }
//
// The mutex is recursive in every use, so a thread that already holds a proxy
// may take more on the same table or on a copy. A proxy keeps the object and
// the mutex alive, so it stays valid even when the last SafePtr goes first.
// A failure to lock is raised as std::system_error by the mutex.

#include <memory>
#include <mutex>

template <typename T, typename Mutex = std::recursive_mutex, typename Lock = std::lock_guard<Mutex>>
class SafePtr {
public:
    // Pointer access for one full expression: `table->member(...)`.
    class AutoLock {
    public:
        AutoLock(const std::shared_ptr<Mutex>& mutex, const std::shared_ptr<T>& object)
            : mutex_(mutex), lock_(*mutex_), object_(object) {}
        AutoLock(const AutoLock&) = delete;
        AutoLock& operator=(const AutoLock&) = delete;

        T* operator->() const { return object_.get(); }

    private:
        // Declaration order makes destruction release the object, then unlock,
        // then drop the mutex.
        std::shared_ptr<Mutex> mutex_;
        Lock lock_;
        std::shared_ptr<T> object_;
    };

    // Reference access for a block of statements: `auto locked = *table;`.
    class AutoLockObj {
    public:
        AutoLockObj(const std::shared_ptr<Mutex>& mutex, const std::shared_ptr<T>& object)
            : mutex_(mutex), lock_(*mutex_), object_(object) {}
        AutoLockObj(const AutoLockObj&) = delete;
        AutoLockObj& operator=(const AutoLockObj&) = delete;

        T& operator*() const { return *object_; }
        T* operator->() const { return object_.get(); }

    private:
        std::shared_ptr<Mutex> mutex_;
        Lock lock_;
        std::shared_ptr<T> object_;
    };

    // A fresh value-initialised object and a fresh mutex.
    SafePtr() : object_(std::make_shared<T>()), mutex_(std::make_shared<Mutex>()) {}

    // Shares the other's object and mutex; waits while another thread holds a
    // proxy on it.
    SafePtr(const SafePtr& other) {
        Lock lock(*other.mutex_);
        mutex_ = other.mutex_;
        object_ = other.object_;
    }

    SafePtr& operator=(const SafePtr& other) {
        if (this != &other) {
            std::shared_ptr<Mutex> mutex;
            std::shared_ptr<T> object;
            {
                Lock lock(*other.mutex_);
                mutex = other.mutex_;
                object = other.object_;
            }
            // The previous object and mutex are released outside the lock.
            mutex_.swap(mutex);
            object_.swap(object);
        }
        return *this;
    }

    ~SafePtr() {
        mutex_.reset();
        object_.reset();
    }

    // Both lock first (blocking while another thread holds the mutex), then
    // take the object.
    AutoLock operator->() const { return AutoLock(mutex_, object_); }
    AutoLockObj operator*() const { return AutoLockObj(mutex_, object_); }

private:
    std::shared_ptr<T> object_;
    std::shared_ptr<Mutex> mutex_;
};

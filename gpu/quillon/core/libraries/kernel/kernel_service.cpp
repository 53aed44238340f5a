#include "core/libraries/kernel/kernel_service.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace Libraries::Kernel {
namespace {

struct Service {
    boost::asio::io_context io;
    std::mutex lock;
    std::condition_variable cv;
    unsigned long long pending = 0;
    std::atomic<bool> stop{false};
    std::thread thread; // last: stopped and joined before the rest goes

    ~Service() {
        Stop();
    }

    void Stop() {
        {
            std::lock_guard lk(lock);
            if (!thread.joinable()) {
                return;
            }
            stop = true;
        }
        cv.notify_all();
        io.stop();
        thread.join();
        std::lock_guard lk(lock);
        stop = false;
    }

    void Run() {
        // Thread names are limited to 15 characters on this host.
        pthread_setname_np(pthread_self(), "vt:kernel_servi");
        for (;;) {
            {
                std::unique_lock lk(lock);
                cv.wait(lk, [&] { return pending != 0 || stop; });
                if (stop) {
                    return;
                }
                // Reset before running: a request made while the context runs
                // (or just after it ran out of work) is seen on the next turn,
                // never lost.
                pending = 0;
            }
            io.restart();
            // Runs until the context is out of work (every armed timer fired,
            // every handler ran), looking at the stop request now and then.
            while (!stop.load()) {
                io.run_for(std::chrono::milliseconds(50));
                if (io.stopped()) {
                    break;
                }
            }
        }
    }
};

Service& service() {
    static Service s;
    return s;
}

} // namespace

boost::asio::io_context& KernelIoContext() {
    return service().io;
}

void StartKernelService() {
    Service& s = service();
    std::lock_guard lk(s.lock);
    if (!s.thread.joinable()) {
        s.thread = std::thread([&s] { s.Run(); });
    }
}

void StopKernelService() {
    service().Stop();
}

void KernelSignalRequest() {
    Service& s = service();
    {
        std::lock_guard lk(s.lock);
        ++s.pending;
    }
    s.cv.notify_one();
}

} // namespace Libraries::Kernel

// A cancellation signal shared by the main task and the server.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

namespace common {

class CancelSource {
public:
    // Runs every registered callback once; later calls do nothing.
    void cancel() {
        std::vector<std::function<void()>> cbs;
        {
            std::lock_guard lk(mu_);
            if (canceled_) return;
            canceled_ = true;
            cbs.swap(callbacks_);
        }
        for (auto& f : cbs) f();
    }
    bool canceled() const {
        std::lock_guard lk(mu_);
        return canceled_;
    }
    // Registers f to run on cancellation (at once when already canceled).
    void onCancel(std::function<void()> f) {
        {
            std::lock_guard lk(mu_);
            if (!canceled_) {
                callbacks_.push_back(std::move(f));
                return;
            }
        }
        f();
    }

private:
    mutable std::mutex mu_;
    bool canceled_ = false;
    std::vector<std::function<void()>> callbacks_;
};

}  // namespace common

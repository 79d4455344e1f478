#pragma once
// Work that must not overlap takes turns: each caller waits for the turn before it to end, whatever
// that one's outcome.
#include "core/async.h"

#include <memory>

class SerialQueue
{
public:
    // Held while a lifecycle command runs; the next one starts once it is destroyed.
    class Turn
    {
    public:
        explicit Turn(std::shared_ptr<Completer<Done>> done) : m_done(std::move(done)) {}
        Turn(Turn &&) = default;
        Turn &operator=(Turn &&) = delete;
        Turn(const Turn &) = delete;
        ~Turn()
        {
            if (m_done)
                m_done->complete(Done{});
        }

    private:
        std::shared_ptr<Completer<Done>> m_done;
    };

    // Resolves when every earlier turn has ended. A caller that gives up while waiting still lets
    // the ones after it through.
    QCoro::Task<Turn> turn()
    {
        auto previous = m_last;
        auto mine = std::make_shared<Completer<Done>>();
        m_last = mine;
        Turn held(mine);
        if (previous)
            co_await previous->wait();
        co_return held;
    }

private:
    std::shared_ptr<Completer<Done>> m_last;
};

// Gateway start, stop and restart run one at a time in this process: concurrent ones would race
// inside the tool (a restart's stop against a start) and leave a gateway nothing controls.
inline SerialQueue &gatewayLifecycleQueue()
{
    static SerialQueue queue;
    return queue;
}

#pragma once
// An in-process language server peer: collects what a client writes and feeds it answers.
#include "lsp/lsp_protocol_client.h"

#include <vector>

namespace lsp_test {

inline QByteArray frame(const QByteArray &body)
{
    return "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

inline QByteArray frame(const Json &message)
{
    return frame(json::dumpBytes(message));
}

struct Peer
{
    std::vector<Json> sent;
    LspFrameReader reader;

    void attach(LspProtocolClient &client)
    {
        client.attachTransport([this](const QByteArray &bytes) {
            reader.feed(bytes, [this](QByteArrayView body) { sent.push_back(json::parse(body)); });
        });
    }
    // The last message the client sent with this method.
    const Json *last(std::string_view method) const
    {
        for (auto it = sent.rbegin(); it != sent.rend(); ++it)
            if (json::at(*it, "method") == Json(std::string(method)))
                return &*it;
        return nullptr;
    }
    // The client's answer to the server request with this id.
    const Json *answerTo(const Json &id) const
    {
        for (const auto &m : sent)
            if (!json::field(m, "method") && json::at(m, "id") == id)
                return &m;
        return nullptr;
    }
};

} // namespace lsp_test

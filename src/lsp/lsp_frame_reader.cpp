// The framing of the language server protocol on a byte stream: "Content-Length" headers, then
// that many bytes of body, in whatever pieces the stream delivers them.
#include "lsp/lsp_protocol_client.h"

namespace {

constexpr QByteArrayView kHeaderEnd("\r\n\r\n");
constexpr QByteArrayView kLengthField("Content-Length:");
// Consumed bytes are dropped once they are at least this many and at least half the buffer.
constexpr qsizetype kCompactThreshold = 64 * 1024;

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

} // namespace

std::optional<qint64> LspFrameReader::contentLength(QByteArrayView header)
{
    qsizetype from = 0;
    while (true) {
        const qsizetype at = header.indexOf(kLengthField, from);
        if (at < 0)
            return std::nullopt;
        qsizetype i = at + kLengthField.size();
        while (i < header.size() && isSpace(header[i]))
            ++i;
        if (i < header.size() && header[i] >= '0' && header[i] <= '9') {
            qint64 value = 0;
            for (; i < header.size() && header[i] >= '0' && header[i] <= '9'; ++i) {
                value = value * 10 + (header[i] - '0');
                if (value > kMaxFrameBytes)
                    return -1;
            }
            return value;
        }
        from = at + 1;
    }
}

void LspFrameReader::feed(QByteArrayView bytes, const std::function<void(QByteArrayView)> &onFrame)
{
    if (m_broken)
        return;
    m_buffer.append(bytes);
    while (true) {
        if (m_bodyLength >= 0) {
            if (m_buffer.size() - m_start < m_bodyLength)
                break;
            const qsizetype bodyStart = m_start;
            const qsizetype length = static_cast<qsizetype>(m_bodyLength);
            m_start += length;
            m_scan = m_start;
            m_bodyLength = -1;
            onFrame(QByteArrayView(m_buffer.constData() + bodyStart, length));
            continue;
        }
        const qsizetype end = m_buffer.indexOf(kHeaderEnd, std::max(m_scan, m_start));
        if (end < 0) {
            // Resume just before the tail: a separator may be split across chunks.
            m_scan = std::max(m_start, m_buffer.size() - (kHeaderEnd.size() - 1));
            break;
        }
        const auto length = contentLength(QByteArrayView(m_buffer.constData() + m_start, end - m_start));
        m_start = end + kHeaderEnd.size();
        m_scan = m_start;
        if (!length) {
            ++m_dropped;
            continue;
        }
        if (*length < 0) {
            // Skipping the header alone would read the body as headers; nothing after it is trusted.
            m_broken = true;
            m_buffer.clear();
            m_start = 0;
            m_scan = 0;
            return;
        }
        m_bodyLength = *length;
    }
    compact();
}

void LspFrameReader::compact()
{
    if (m_start == 0)
        return;
    if (m_start == m_buffer.size()) {
        m_buffer.clear();
    } else if (m_start >= kCompactThreshold && m_start * 2 >= m_buffer.size()) {
        m_buffer.remove(0, m_start);
    } else {
        return;
    }
    m_scan -= m_start;
    if (m_scan < 0)
        m_scan = 0;
    m_start = 0;
}

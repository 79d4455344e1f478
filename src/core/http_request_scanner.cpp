// Reading HTTP/1.1 requests off a byte stream: the head, the body's framing and where the next
// request starts (the connection guard's scanner).
#include "core/http_guard.h"

#include <limits>
#include <utility>

namespace {

// A chunk-size line longer than this is not HTTP.
constexpr qsizetype kMaxChunkLineBytes = 4096;
// Digits of a length beyond which it counts as "more than any limit".
constexpr int kMaxLengthDigits = 15;

// Names are checked strictly because framing depends on them: in "Content-Length : 5" the space
// before the colon makes the name invalid, so parseHead refuses the head instead of missing the
// length.
bool isToken(QByteArrayView name)
{
    if (name.isEmpty())
        return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                        || QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
        if (!ok)
            return false;
    }
    return true;
}

// A whole number of at most kMaxLengthDigits digits; -1 for other text, max() for more digits.
qint64 parseLength(QByteArrayView text, int base)
{
    // No digits at all is an error and not zero, so the list "5," in a Content-Length is invalid.
    if (text.isEmpty())
        return -1;
    qint64 value = 0;
    int digits = 0;
    for (const char c : text) {
        int d = -1;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        // Signs, inner spaces and, in base 10, hex letters all end here; "+5" and "-5" give -1.
        if (d < 0)
            return -1;
        // Leading zeros don't use up digits, so "0000000000000000005" is still 5.
        if (value == 0 && d == 0)
            continue; // leading zeros
        // Fifteen hex digits reach at most 2^60 - 1, so the sum below cannot overflow a qint64. A
        // longer number is cut short as max(), which callers compare with the limit like any other
        // length.
        if (++digits > kMaxLengthDigits)
            return std::numeric_limits<qint64>::max();
        value = value * base + d;
    }
    return value;
}

// The end (one past the empty line) of a head in `bytes`, searching from `from`; -1 when not there.
qsizetype headEnd(const QByteArray &bytes, qsizetype from)
{
    // A line feed ends the head when the next line is empty, written as LF or CRLF. For
    // "A\r\n\r\n" the first LF is at 2, the empty line is "\r\n", and the result is 5.
    for (qsizetype i = bytes.indexOf('\n', from); i >= 0; i = bytes.indexOf('\n', i + 1)) {
        if (i + 1 < bytes.size() && bytes[i + 1] == '\n')
            return i + 2;
        if (i + 2 < bytes.size() && bytes[i + 1] == '\r' && bytes[i + 2] == '\n')
            return i + 3;
    }
    return -1;
}

// Reads a head (the request line and the header lines) into `head`; the reason when it is
// malformed, `head` then holding what was read before.
std::optional<QString> parseHead(const QByteArray &text, HttpRequestHead &head)
{
    QList<QByteArray> lines = text.split('\n');
    for (QByteArray &line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
    // The split must give exactly three parts, so a doubled space in the request line makes it
    // malformed.
    const QList<QByteArray> requestLine = lines.value(0).split(' ');
    if (requestLine.size() != 3 || !isToken(requestLine[0]) || requestLine[1].isEmpty()
        || !requestLine[2].startsWith("HTTP/"))
        return QStringLiteral("malformed request line");
    head.method = requestLine[0];
    head.target = requestLine[1];
    for (qsizetype n = 1; n < lines.size(); ++n) {
        const QByteArray &line = lines[n];
        // The text still carries the empty line that ends the head, which leaves empty entries at
        // the end of the split.
        if (line.isEmpty())
            continue;
        // A continuation needs a header to join: "X: a" followed by " b" gives the value "a b". An
        // indented line before any header falls through, and its name fails the token check.
        if ((line[0] == ' ' || line[0] == '\t') && !head.headers.isEmpty()) {
            // An obsolete folded line continues the previous value.
            head.headers.last().second += ' ' + line.trimmed();
            continue;
        }
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0 || !isToken(QByteArrayView(line).first(colon)))
            return QStringLiteral("malformed header line");
        head.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
    }
    return std::nullopt;
}

// The length the Content-Length values agree on (each may list several, comma-separated); -1 when
// one is not a number or they differ.
qint64 declaredLength(const QByteArrayList &values)
{
    // Stays -1 until the first value is read, so that one has nothing to agree with. "5, 5" gives
    // 5, while "5, 6" gives -1.
    qint64 length = -1;
    for (const QByteArray &value : values) {
        for (const QByteArray &part : value.split(',')) {
            const qint64 n = parseLength(part.trimmed(), 10);
            if (n < 0 || (length >= 0 && n != length))
                return -1;
            length = n;
        }
    }
    return length;
}

} // namespace

// ---- HttpRequestHead ------------------------------------------------------------------------

QByteArray HttpRequestHead::path() const
{
    const qsizetype q = target.indexOf('?');
    return q < 0 ? target : target.left(q);
}

QByteArrayList HttpRequestHead::values(QByteArrayView name) const
{
    QByteArrayList out;
    for (const auto &[key, value] : headers) {
        // A repeated header keeps one entry per line, which lets frameBody compare several
        // Content-Length values.
        if (QByteArrayView(key).compare(name, Qt::CaseInsensitive) == 0)
            out << value;
    }
    return out;
}

bool HttpRequestHead::asksUpgrade() const
{
    // The header counts even with an empty value; the method is matched with its case.
    return has("Upgrade") || method == "CONNECT";
}

// ---- HttpRequestScanner ---------------------------------------------------------------------

void HttpRequestScanner::Progress::add(const Progress &other)
{
    // Counts add up and flags stay set, so the sum covers several steps of one read.
    completed += other.completed;
    bodyBytes = bodyBytes || other.bodyBytes;
    upgradeHead = upgradeHead || other.upgradeHead;
}

HttpRequestScanner::HttpRequestScanner(qsizetype maxHeadBytes, BodyLimit bodyLimit)
    : m_maxHeadBytes(maxHeadBytes), m_bodyLimit(std::move(bodyLimit))
{
}

bool HttpRequestScanner::midRequest() const
{
    // Between requests m_line is empty, because feedHead drops blank lines without storing them; a
    // single byte of a request line already counts as being mid-request. The default covers the
    // body states.
    switch (m_state) {
    case State::Head:
        return !m_line.isEmpty();
    case State::AfterUpgrade:
    case State::Refused:
        return false;
    default:
        return true;
    }
}

qint64 HttpRequestScanner::blindBytes() const
{
    return m_state == State::Body || m_state == State::ChunkData ? m_left : 0;
}

HttpRequestScanner::Progress HttpRequestScanner::skipBlind(qint64 n)
{
    Progress progress;
    // A count that is too large is cut to what is left, so m_left cannot go negative; zero or less
    // changes nothing.
    n = std::min(n, blindBytes());
    if (n <= 0)
        return progress;
    progress.bodyBytes = true;
    m_left -= n;
    if (m_state == State::ChunkData) {
        m_bodySeen += n;
        if (m_left == 0) {
            // The line break after the data is still due. m_line is emptied because feedLine uses
            // it there to remember a CR.
            m_state = State::ChunkDataEnd;
            m_line.clear();
        }
    } else if (m_left == 0) {
        finishRequest(progress);
    }
    return progress;
}

void HttpRequestScanner::refuse(int status, const QString &message)
{
    // Nothing leaves this state: feed() and resume() both return early in it. m_head is kept, so
    // lastHead() still gives the last head parsed.
    m_state = State::Refused;
    m_refusal = Refusal{status, message};
    m_line.clear();
    m_held.clear();
}

void HttpRequestScanner::finishRequest(Progress &progress)
{
    ++progress.completed;
    // m_head also outlives the request, until the next head has been collected in full.
    m_state = State::Head;
    m_line.clear();
    m_scanFrom = 0;
}

HttpRequestScanner::Progress HttpRequestScanner::feed(QByteArrayView bytes)
{
    Progress progress;
    qsizetype i = 0;
    // Each step returns how many bytes it used, so one call can pass through several pipelined
    // requests. A refusal drops the rest, but requests completed earlier in the call stay counted
    // in the progress.
    while (i < bytes.size()) {
        const QByteArrayView rest = bytes.sliced(i);
        switch (m_state) {
        case State::Refused:
            return progress;
        case State::AfterUpgrade: {
            // What doesn't fit is dropped and remembered in m_heldOverflow, since resume() cannot
            // follow the framing across a gap.
            const qsizetype room = std::max<qsizetype>(0, m_maxHeadBytes - m_held.size());
            m_held.append(rest.first(std::min(room, rest.size())));
            m_heldOverflow = m_heldOverflow || rest.size() > room;
            return progress;
        }
        case State::Head:
            i += feedHead(rest, progress);
            break;
        case State::Body:
        case State::ChunkData: {
            // At least one byte is used here because both states are entered with m_left above
            // zero: an empty body finishes in startBody and a zero chunk goes to the trailer.
            // Entering with zero left would make this loop spin forever.
            const qint64 n = std::min<qint64>(rest.size(), blindBytes());
            progress.add(skipBlind(n));
            i += n;
            break;
        }
        case State::ChunkSize:
        case State::ChunkDataEnd:
        case State::Trailer:
            i += feedLine(rest, progress);
            break;
        }
    }
    return progress;
}

qsizetype HttpRequestScanner::feedHead(QByteArrayView bytes, Progress &progress)
{
    qsizetype skipped = 0;
    if (m_line.isEmpty()) {
        // Empty lines before a request line are allowed (and ignored).
        while (skipped < bytes.size() && (bytes[skipped] == '\r' || bytes[skipped] == '\n'))
            ++skipped;
        bytes = bytes.sliced(skipped);
        if (bytes.isEmpty())
            return skipped;
    }
    const qsizetype before = m_line.size();
    const qsizetype room = std::max<qsizetype>(0, m_maxHeadBytes - before);
    // No more than m_maxHeadBytes are stored, however large the read. A head that ends exactly at
    // the limit is accepted, since its end is looked for before the size is tested.
    m_line.append(bytes.first(std::min(room, bytes.size())));
    const qsizetype end = headEnd(m_line, m_scanFrom);
    if (end < 0) {
        if (m_line.size() >= m_maxHeadBytes) {
            refuse(431, QStringLiteral("request head too large"));
            return skipped + bytes.size();
        }
        // The last two bytes are searched again because the end may be split between reads: with
        // "\n\r" stored and "\n" arriving next, the search must start at that first LF.
        m_scanFrom = std::max<qsizetype>(0, m_line.size() - 2);
        return skipped + bytes.size();
    }
    m_line.truncate(end);
    endHead(progress);
    // Of this call's bytes just those up to the end of the head are used: with 10 stored before
    // and the end at 18, that is 8. The rest belongs to the body or the next request.
    return skipped + (end - before);
}

void HttpRequestScanner::endHead(Progress &progress)
{
    const QByteArray text = m_line;
    m_line.clear();
    m_scanFrom = 0;
    m_head = HttpRequestHead();
    if (const std::optional<QString> malformed = parseHead(text, m_head)) {
        refuse(400, *malformed);
        return;
    }
    // Framing is settled before an upgrade is considered, so an upgrade request with an oversized
    // declared body is refused too, and resume() finds m_framing and m_length ready.
    if (!frameBody())
        return;
    if (m_head.asksUpgrade()) {
        m_state = State::AfterUpgrade;
        m_held.clear();
        m_heldOverflow = false;
        progress.upgradeHead = true;
        return;
    }
    startBody(progress);
}

bool HttpRequestScanner::frameBody()
{
    const QByteArrayList encodings = m_head.values("Transfer-Encoding");
    const QByteArrayList lengths = m_head.values("Content-Length");
    // The two headers could place the end of the body differently, and the guard and the server
    // must agree on where the next request starts.
    if (!encodings.isEmpty() && !lengths.isEmpty()) {
        refuse(400, QStringLiteral("both Transfer-Encoding and Content-Length"));
        return false;
    }
    // Without a limit function, or with a negative result, the limit is 0 and any body that isn't
    // empty is refused.
    m_limit = m_bodyLimit ? std::max<qint64>(0, m_bodyLimit(m_head)) : 0;
    m_bodySeen = 0;
    m_length = 0;
    if (!encodings.isEmpty()) {
        // Several headers are joined as one list, and its last coding must be chunked: "gzip,
        // chunked" passes and "chunked, gzip" does not.
        const QByteArray last = encodings.join(',').split(',').last().trimmed().toLower();
        if (last != "chunked") {
            refuse(400, QStringLiteral("unsupported Transfer-Encoding"));
            return false;
        }
        m_framing = Framing::Chunked;
    } else if (!lengths.isEmpty()) {
        const qint64 length = declaredLength(lengths);
        if (length < 0) {
            refuse(400, QStringLiteral("invalid Content-Length"));
            return false;
        }
        if (length > m_limit) {
            refuse(413, QStringLiteral("request body too large (limit %1 bytes)").arg(m_limit));
            return false;
        }
        // A declared length of 0 is treated as no body, so the request completes as soon as its
        // head ends.
        m_framing = length > 0 ? Framing::Length : Framing::None;
        m_length = length;
    } else {
        m_framing = Framing::None;
    }
    return true;
}

void HttpRequestScanner::startBody(Progress &progress)
{
    switch (m_framing) {
    case Framing::None:
        // No further byte will arrive to end this request, so it is completed here.
        finishRequest(progress);
        break;
    case Framing::Length:
        m_state = State::Body;
        m_left = m_length;
        break;
    case Framing::Chunked:
        m_state = State::ChunkSize;
        m_line.clear();
        break;
    }
}

HttpRequestScanner::Progress HttpRequestScanner::resume()
{
    Progress progress;
    if (m_state != State::AfterUpgrade)
        return progress;
    if (m_heldOverflow) {
        refuse(400, QStringLiteral("request too large to follow"));
        return progress;
    }
    // The bytes are moved out first because feeding them may reach another upgrade request, which
    // clears and refills m_held. The scanner can therefore be holding again when this returns.
    const QByteArray held = std::exchange(m_held, QByteArray());
    // The state has to leave AfterUpgrade before the feed, or the bytes would just be held again.
    startBody(progress);
    progress.add(feed(held));
    return progress;
}

qsizetype HttpRequestScanner::feedLine(QByteArrayView bytes, Progress &progress)
{
    // Chunk-size lines, line breaks and trailers count as body bytes too, not just chunk data.
    progress.bodyBytes = true;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (m_state == State::ChunkDataEnd) {
            // CRLF (or a bare LF) after the chunk's data.
            if (c == '\r' && m_line.isEmpty()) {
                // Marks that the CR was seen; a second CR, or anything else but LF, is then
                // malformed.
                m_line = "\r";
            } else if (c == '\n') {
                m_state = State::ChunkSize;
                m_line.clear();
            } else {
                refuse(400, QStringLiteral("malformed chunked body"));
                return bytes.size();
            }
            continue;
        }
        if (c != '\n') {
            m_line.append(c);
            // A trailer is measured as a whole, since m_line keeps its earlier lines, while a
            // chunk-size line is measured alone.
            const qsizetype max = m_state == State::Trailer ? m_maxHeadBytes : kMaxChunkLineBytes;
            if (m_line.size() > max) {
                refuse(m_state == State::Trailer ? 431 : 400, QStringLiteral("malformed chunked body"));
                return bytes.size();
            }
            continue;
        }
        QByteArray line = m_line;
        if (line.endsWith('\r'))
            line.chop(1);
        if (m_state == State::Trailer) {
            // Just the text after the last stored LF is the current line. After "X: 1\r\n" a bare
            // "\r" leaves nothing there once chopped and ends the request; with no trailer fields
            // the index is -1 and the whole line is looked at.
            const qsizetype lastLine = line.lastIndexOf('\n');
            if (QByteArrayView(line).sliced(lastLine + 1).trimmed().isEmpty()) {
                finishRequest(progress);
                return i + 1;
            }
            m_line.append('\n'); // keeps counting the trailer's size
            continue;
        }
        // A chunk-size line: hex size, then optional extensions after ';'.
        const qsizetype semicolon = line.indexOf(';');
        // "1a;name=v" gives 26: the extension is ignored, but its bytes count towards the line's
        // limit.
        const qint64 size = parseLength(QByteArrayView(line).first(semicolon < 0 ? line.size() : semicolon).trimmed(), 16);
        // Cleared before the state changes, because the trailer is collected in the same buffer
        // and must start empty.
        m_line.clear();
        if (size < 0) {
            refuse(400, QStringLiteral("malformed chunked body"));
            return bytes.size();
        }
        if (size == 0) {
            m_state = State::Trailer;
            continue;
        }
        // Checked from the announced size, before the chunk's data: with a limit of 1024 and 1000
        // seen, a chunk of 30 is over the 24 left. Subtracting avoids the overflow that adding a
        // size of max() to m_bodySeen would cause.
        if (size > m_limit - m_bodySeen) {
            refuse(413, QStringLiteral("request body too large (limit %1 bytes)").arg(m_limit));
            return bytes.size();
        }
        m_state = State::ChunkData;
        m_left = size;
        // Stops right after the size line so that feed() counts the data in bulk through skipBlind
        // instead of byte by byte.
        return i + 1;
    }
    return bytes.size();
}

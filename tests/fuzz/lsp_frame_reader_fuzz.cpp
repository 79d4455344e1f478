// The Content-Length framing of language servers' output.
//
// Input: the first byte says how often the rest is repeated (to reach the reader's compaction of
// large buffers), the second how the stream is cut into chunks; the rest is the stream.
//
// Invariants: the frames do not depend on how the stream is chunked; every frame is a piece of the
// stream, in order and without overlap, so together they never hold more bytes than were fed; no
// frame is longer than the declared limit; what is buffered is never more than what was fed.
#include "fuzz_support.h"

#include "lsp/lsp_protocol_client.h"

namespace {

struct Result
{
    QList<QByteArray> frames;
    int dropped = 0;
    bool broken = false;
    qsizetype buffered = 0;
};

Result readInChunks(const QByteArray &stream, quint8 pattern)
{
    Result out;
    LspFrameReader reader;
    qsizetype fed = 0;
    qsizetype at = 0;
    unsigned step = 0;
    while (at < stream.size()) {
        // Chunk sizes from 1 byte up, varied by the pattern; 0 feeds everything at once.
        const qsizetype size = pattern == 0 ? stream.size() : 1 + qsizetype((pattern * (step++ + 1) * 7919u) % 61u);
        const QByteArrayView chunk(stream.constData() + at, std::min(size, stream.size() - at));
        at += chunk.size();
        fed += chunk.size();
        reader.feed(chunk, [&](QByteArrayView body) {
            FUZZ_CHECK(body.size() <= LspFrameReader::kMaxFrameBytes, QStringLiteral("frame of %1 bytes").arg(body.size()));
            out.frames << body.toByteArray();
        });
        FUZZ_CHECK(reader.buffered() >= 0 && reader.buffered() <= fed,
                   QStringLiteral("%1 bytes buffered after %2 fed").arg(reader.buffered()).arg(fed));
    }
    out.dropped = reader.droppedHeaders();
    out.broken = reader.isBroken();
    out.buffered = reader.buffered();
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input input(data, size);
    const int repeats = 1 + input.byte() % 48;
    const quint8 pattern = input.byte();
    const QByteArray unit = input.rest();
    const QByteArray stream = unit.repeated(repeats);

    const Result whole = readInChunks(stream, 0);
    const Result chunked = readInChunks(stream, pattern);
    FUZZ_CHECK(whole.frames == chunked.frames, QStringLiteral("chunking changed the frames (%1 against %2)")
                                                   .arg(whole.frames.size()).arg(chunked.frames.size()));
    FUZZ_CHECK(whole.dropped == chunked.dropped && whole.broken == chunked.broken && whole.buffered == chunked.buffered,
               QStringLiteral("chunking changed the reader's state"));

    // Frames are pieces of the stream, in order, each after a header separator.
    qsizetype from = 0;
    qsizetype total = 0;
    for (const QByteArray &frame : whole.frames) {
        const qsizetype separator = stream.indexOf("\r\n\r\n", from);
        FUZZ_CHECK(separator >= 0, QStringLiteral("a frame without a header before it"));
        const qsizetype at = stream.indexOf(frame, separator + 4);
        FUZZ_CHECK(at >= 0, QStringLiteral("a frame that is not a piece of the stream"));
        from = at + frame.size();
        total += frame.size();
    }
    FUZZ_CHECK(total <= stream.size(), QStringLiteral("%1 frame bytes from a %2-byte stream").arg(total).arg(stream.size()));

    // The header reader alone, over the stream's first header block.
    const qsizetype end = stream.indexOf("\r\n\r\n");
    const auto length = LspFrameReader::contentLength(QByteArrayView(stream).first(end < 0 ? stream.size() : end));
    if (length)
        FUZZ_CHECK(*length == -1 || (*length >= 0 && *length <= LspFrameReader::kMaxFrameBytes),
                   QStringLiteral("declared length %1").arg(*length));
    return 0;
}

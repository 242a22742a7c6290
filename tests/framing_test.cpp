// SPDX-License-Identifier: MIT
// The framing reader fed literal replies: whole, split at every byte, one
// byte at a time, and with the body bytes it allows passed unseen (as a
// splice or a drop passes them). Every way of cutting a reply gives the same
// end, the same count of bytes that belong to it, and the same verdict on
// the connection.
#include "client/http/framing.h"
#include "client/http/head.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// What the reader made of a reply.
struct Outcome {
    // Where the reader stood after the last byte. States such as FIXED, CHUNK_SIZE or
    // TRAILER_START in a row mean that the bytes ran out before the reply was complete.
    FramingState state;
    // When a chunk or trailer line breaks the framing, the offending byte is not counted. A bad
    // Content-Length shows only once the head is complete, so there the whole head counts.
    size_t used;      // bytes that belonged to the reply
    // Stays 0 until a final head has been read in full: an interim 100 or 103 does not set it,
    // whereas 101 does, as no other head follows it.
    int status;       // of the final head
    // Means something only together with state: the rows expect true also for a body that was cut
    // short, because the head alone allowed the connection to be kept.
    bool keep_alive;  // the connection may serve another request
    // Held as a string, so that the comparison goes by the text and not by the pointer the reader
    // hands out.
    std::string error; // with BAD
    // False for a reply that runs to the close, which the close completes, and false when no byte
    // has come at all; true anywhere inside an unfinished head, body or trailer.
    bool cut;         // a close now would cut the reply short

    // Compares every member in turn, so a new field counts in each EXPECT_EQ without further work;
    // it has to be added to operator<< by hand to show in a failure.
    bool operator==(const Outcome &other) const = default;
};

// GoogleTest finds this operator by the argument's type and prints both sides of a failed
// EXPECT_EQ with it; without it a failure would show only the raw bytes of the object.
std::ostream &operator<<(std::ostream &out, const Outcome &outcome)
{
    return out << "{state " << static_cast<int>(outcome.state) << ", used " << outcome.used << ", status "
               << outcome.status << ", keep " << outcome.keep_alive << ", error '" << outcome.error << "', cut "
               << outcome.cut << "}";
}

// Feeds bytes in the pieces that the split points make; with skip, the
// bytes that the reader allows to pass unseen are skipped instead of fed.
Outcome feed(const std::string &bytes, const std::vector<size_t> &splits, bool head_request, bool skip)
{
    // One object serves every call, so framing_start has to clear whatever the previous reply left
    // in it. A field that it missed would show as a row that fails only after certain others.
    static ReplyFraming framing;
    framing_start(framing, head_request);
    size_t used = 0;
    size_t from = 0;
    // The split points must ascend and stay within bytes. For ten bytes, {3} becomes the ends 3
    // and 10, hence the pieces 0 to 2 and 3 to 9; a point equal to the previous one makes an empty
    // piece.
    std::vector<size_t> ends = splits;
    ends.push_back(bytes.size());
    bool ended = false; // the reply ended, or its framing broke: nothing more is fed
    for (size_t end : ends) {
        while (!ended && from < end) {
            // Asked anew before every step, since it changes with the reader's state. Bytes are
            // fed whenever nothing may be skipped, as in a head or a chunk-size line, or when the
            // allowance is INT64_MAX.
            int64_t allowed = framing_allowance(framing);
            if (skip && allowed > 0 && allowed != INT64_MAX) {
                // A skip stops at the end of the piece even if more is allowed. With 9999 bytes
                // allowed and 4 left in the piece, 4 are skipped and the next piece goes on from
                // there.
                size_t part = std::min(static_cast<size_t>(allowed), end - from);
                // The reader has to be told of skipped bytes, or it would look for the end of the
                // body too late. They count in used just as fed ones do.
                framing_skip(framing, static_cast<int64_t>(part));
                from += part;
                used += part;
                continue;
            }
            size_t taken = framing_feed(framing, bytes.data() + from, end - from);
            // Fewer bytes taken than offered means that the reply ended or broke inside this
            // piece. The rest is not offered again; a reader that takes nothing would otherwise
            // keep this loop running for ever.
            ended = taken < end - from;
            used += taken;
            from += taken;
        }
        // A reply may also end, or break, exactly with the last byte of a piece, where everything
        // offered was taken. Split right after "hello", the bytes of the next reply must not be
        // fed to a reader that is done.
        ended = ended || framing_done(framing) || framing.state == FramingState::BAD;
    }
    // The error pointer is null when nothing is wrong, and a std::string cannot be made from null.
    // Whether a close would cut the reply is asked last, when all the bytes have gone in.
    return {framing.state,       used, framing.facts.status, framing.keep_alive,
            framing.error != nullptr ? framing.error : "", framing_cut_by_close(framing)};
}

// One row of the tables: the reply and the single outcome that every way of cutting it must give.
struct FramingCase {
    // Becomes part of the GoogleTest name, so it may hold only letters, digits and underscores and
    // must be unique within its table.
    const char *name;
    std::string reply;   // the bytes as they come, perhaps with bytes of what follows
    // The reply answers a HEAD request: it ends with its head, whatever length the head announces.
    bool head_request = false;
    Outcome expected;
};

constexpr FramingState DONE = FramingState::DONE;
constexpr FramingState BAD = FramingState::BAD;
constexpr FramingState TO_CLOSE = FramingState::TO_CLOSE;
constexpr FramingState FIXED = FramingState::FIXED;

// Only the status line, 17 bytes: a row adds its fields and the empty line. It has to stand before
// the two strings below, because the globals of a file are initialised from top to bottom and both
// are built from it.
const std::string H11 = "HTTP/1.1 200 OK\r\n";
// A complete head of 17 + 19 + 2 = 38 bytes that announces a body of five.
const std::string CL5 = H11 + "Content-Length: 5\r\n\r\n";
const std::string CHUNKED = H11 + "Transfer-Encoding: chunked\r\n\r\n";

// The counts in the rows are sums of line lengths. "5\r\nhello\r\n0\r\n\r\n" is 3 + 7 + 3 + 2 = 15
// bytes, and "Content-Length: 5, 6\r\n\r\n" is 20 + 4 = 24. Whoever changes a reply has to add its
// count up again.
std::vector<FramingCase> cases()
{
    // In the rows that append it, used must stop short of these 32 bytes: ContentLength expects 38
    // + 5 = 43 although 75 bytes are offered.
    std::string next = "HTTP/1.1 408 Request Timeout\r\n\r\n"; // bytes of what follows, not of the reply
    // ChunkSizeOverflows breaks at the sixteenth digit: fifteen digits, an 8 and fourteen zeros,
    // make 2^59, and one more zero would make 2^63, which is past the largest signed 64-bit value.
    // So 15 bytes are counted. The Content-Length rows stand on both sides of the same bound, with
    // 2^63 refused and 2^63 - 1 accepted.
    std::vector<FramingCase> rows = {
        {"ContentLength", CL5 + "hello" + next, false, {DONE, CL5.size() + 5, 200, true, "", false}},
        {"ContentLengthZero", H11 + "Content-Length: 0\r\n\r\n" + next, false, {DONE, H11.size() + 21, 200, true, "", false}},
        {"ContentLengthListOfEqualValues", H11 + "Content-Length: 5, 5\r\nContent-length: 5\r\n\r\nhello", false,
         {DONE, H11.size() + 43 + 5, 200, true, "", false}},
        {"ContentLengthValuesDiffer", H11 + "Content-Length: 5, 6\r\n\r\nhello", false,
         {BAD, H11.size() + 24, 200, false, "Content-Length values differ", false}},
        {"ContentLengthListFirstZero", H11 + "Content-Length: 0, 5\r\n\r\nhello", false,
         {BAD, H11.size() + 24, 200, false, "Content-Length values differ", false}},
        {"ContentLengthLinesFirstZero", H11 + "Content-Length: 0\r\nContent-Length: 5\r\n\r\nhello", false,
         {BAD, H11.size() + 40, 200, false, "Content-Length values differ", false}},
        {"ContentLengthLinesDiffer", H11 + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello", false,
         {BAD, H11.size() + 40, 200, false, "Content-Length values differ", false}},
        {"ContentLengthNotANumber", H11 + "Content-Length: 5x\r\n\r\nhello", false,
         {BAD, H11.size() + 22, 200, false, "Content-Length is not a number", false}},
        {"ContentLengthNegative", H11 + "Content-Length: -1\r\n\r\n", false,
         {BAD, H11.size() + 22, 200, false, "Content-Length is not a number", false}},
        {"ContentLengthEmpty", H11 + "Content-Length:\r\n\r\n", false,
         {BAD, H11.size() + 19, 200, false, "Content-Length is not a number", false}},
        {"ContentLengthOverflows63Bits", H11 + "Content-Length: 9223372036854775808\r\n\r\n", false,
         {BAD, H11.size() + 39, 200, false, "Content-Length is too large", false}},
        {"ContentLengthLargestCutByClose", H11 + "Content-Length: 9223372036854775807\r\n\r\nabc", false,
         {FIXED, H11.size() + 39 + 3, 200, true, "", true}},
        {"ContentLengthCutShort", H11 + "Content-Length: 9999\r\n\r\nhello world", false,
         {FIXED, H11.size() + 24 + 11, 200, true, "", true}},
        {"HeadRequestHasNoBody", CL5 + next, true, {DONE, CL5.size(), 200, true, "", false}},
        {"NoContentHasNoBody", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n" + next, false,
         {DONE, 46, 204, true, "", false}},
        {"NotModifiedHasNoBody", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n" + next, false,
         {DONE, 48, 304, true, "", false}},
        {"ContinueBeforeTheReply", "HTTP/1.1 100 Continue\r\n\r\n" + CL5 + "hello" + next, false,
         {DONE, 25 + CL5.size() + 5, 200, true, "", false}},
        {"EarlyHintsBeforeTheReply",
         "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n" + CL5 + "hello",
         false, {DONE, 57 + 25 + CL5.size() + 5, 200, true, "", false}},
        {"CutAfterAnInterimReply", "HTTP/1.1 100 Continue\r\n\r\n", false,
         {FramingState::HEAD, 25, 0, false, "", true}},
        {"SwitchingProtocolsEndsAtTheClose", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nanything", false,
         {TO_CLOSE, 56, 101, false, "", false}},
        {"Chunked", CHUNKED + "5\r\nhello\r\n0\r\n\r\n" + next, false,
         {DONE, CHUNKED.size() + 15, 200, true, "", false}},
        {"ChunkedWithExtensionsAndUpperCaseSizes",
         CHUNKED + "5;name=value;q=\"a;b\"\r\nhello\r\nA ;x\r\n0123456789\r\n0;last\r\n\r\n" + next, false,
         {DONE, CHUNKED.size() + 57, 200, true, "", false}},
        {"ChunkedWithTrailers", CHUNKED + "3\r\nabc\r\n0\r\nX-Digest: 1\r\nY: 2\r\n\r\n" + next, false,
         {DONE, CHUNKED.size() + 32, 200, true, "", false}},
        {"ChunkedWithBareLineFeeds", CHUNKED + "3\nabc\n0\n\n" + next, false,
         {DONE, CHUNKED.size() + 9, 200, true, "", false}},
        {"ChunkedLastOfSeveralCodings", H11 + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         false, {DONE, H11.size() + 60, 200, true, "", false}},
        {"ChunkedNotLastEndsAtTheClose", H11 + "Transfer-Encoding: chunked, gzip\r\n\r\nxyz", false,
         {TO_CLOSE, H11.size() + 39, 200, false, "", false}},
        {"ChunkedBesideContentLengthIsNotKept",
         H11 + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + next, false,
         {DONE, H11.size() + 54, 200, false, "", false}},
        {"ChunkedInHttp10EndsAtTheClose", "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false,
         {TO_CLOSE, 52, 200, false, "", false}},
        {"ChunkSizeNotHexadecimal", CHUNKED + "zz\r\n", false,
         {BAD, CHUNKED.size(), 200, false, "chunk size is not hexadecimal", false}},
        {"ChunkSizeMissing", CHUNKED + ";x\r\n", false,
         {BAD, CHUNKED.size(), 200, false, "chunk size is not hexadecimal", false}},
        {"ChunkSizeOverflows", CHUNKED + "80000000000000000\r\n", false,
         {BAD, CHUNKED.size() + 15, 200, false, "chunk size is too large", false}},
        {"NoLineEndAfterChunkData", CHUNKED + "5\r\nhelloX", false,
         {BAD, CHUNKED.size() + 8, 200, false, "no line end after chunk data", false}},
        {"CarriageReturnWithoutLineFeed", CHUNKED + "5\rX", false,
         {BAD, CHUNKED.size() + 2, 200, false, "CR without LF in a chunk-size line", false}},
        {"ChunkedCutInsideData", CHUNKED + "10\r\nhello", false,
         {FramingState::CHUNK_DATA, CHUNKED.size() + 9, 200, true, "", true}},
        {"ChunkedCutBetweenChunks", CHUNKED + "5\r\nhello\r\n", false,
         {FramingState::CHUNK_SIZE, CHUNKED.size() + 10, 200, true, "", true}},
        {"ChunkedCutInsideTrailer", CHUNKED + "0\r\nX: 1\r\n", false,
         {FramingState::TRAILER_START, CHUNKED.size() + 9, 200, true, "", true}},
        {"CutInsideTheHead", H11 + "Content-Le", false, {FramingState::HEAD, H11.size() + 10, 0, false, "", true}},
        {"Http10KeptOnlyWithKeepAlive", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", false,
         {DONE, 38, 200, false, "", false}},
        {"Http10WithKeepAlive", "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n\r\n", false,
         {DONE, 62, 200, true, "", false}},
        {"Http11Close", H11 + "Connection: keep-alive, close\r\nContent-Length: 0\r\n\r\n", false,
         {DONE, H11.size() + 52, 200, false, "", false}},
        {"ProxyConnectionClose", H11 + "Proxy-Connection: close\r\nContent-Length: 0\r\n\r\n", false,
         {DONE, H11.size() + 46, 200, false, "", false}},
        {"NoLengthEndsAtTheClose", H11 + "\r\nbody until the close", false,
         {TO_CLOSE, H11.size() + 22, 200, false, "", false}},
        {"NotHttp", "hello, world\r\n", false, {FramingState::NOT_HTTP, 14, 0, false, "", false}},
        {"NoStatusInTheStatusLine", "HTTP/1.1 abc\r\nContent-Length: 0\r\n\r\nx", false,
         {FramingState::NOT_HTTP, 36, 0, false, "", false}},
        {"Nothing", "", false, {FramingState::HEAD, 0, 0, false, "", false}},
    };
    return rows;
}

// Holds no state of its own: it only ties the rows to the test body below, which runs once for
// each row of each table instantiated on it.
class FramingTest : public testing::TestWithParam<FramingCase> {};

// A reply of n bytes is fed 2 + 2(n - 1) + 1 times, 87 times for one of 44 bytes, and each feed
// goes over the bytes again. The cost grows with the square of the length, so rows for this test
// should stay short.
TEST_P(FramingTest, EveryWayTheBytesArrive)
{
    const FramingCase &row = GetParam();
    EXPECT_EQ(feed(row.reply, {}, row.head_request, false), row.expected) << "whole";
    EXPECT_EQ(feed(row.reply, {}, row.head_request, true), row.expected) << "whole, body skipped";
    // Gathers 1 to n - 1 while the loop goes by; feed adds n itself, which makes pieces of one
    // byte. For the empty reply the loop does not run and the list stays empty.
    std::vector<size_t> bytewise;
    for (size_t at = 1; at < row.reply.size(); at++) {
        bytewise.push_back(at);
        // Some of these splits fall between a CR and its LF, inside a field name or between two
        // digits, so the reader has to carry its place in a line from one call to the next.
        EXPECT_EQ(feed(row.reply, {at}, row.head_request, false), row.expected) << "split at " << at;
        // Skipping comes into play when the split falls inside a body. If "hello" is split after
        // "he", the first piece is fed, three bytes are then allowed, and "llo" is skipped;
        // whatever follows it is fed again.
        EXPECT_EQ(feed(row.reply, {at}, row.head_request, true), row.expected) << "split at " << at << ", skipped";
    }
    EXPECT_EQ(feed(row.reply, bytewise, row.head_request, false), row.expected) << "a byte at a time";
}

// The function at the end names each run after its row, as in
// Replies/FramingTest.EveryWayTheBytesArrive/Chunked, so that one row can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Replies, FramingTest, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<FramingCase> &info) { return std::string(info.param.name); });

// Heads whose framing fields are folded over lines (the obsolete line
// folding of RFC 9112, section 5.2): each field reads as one value, a blank
// where each fold stood.
std::vector<FramingCase> folded_cases()
{
    std::string next = "HTTP/1.1 408 Request Timeout\r\n\r\n";
    // The fold counts in used like any other bytes: "Content-Length:\r\n 5\r\n\r\n" is 15 + 2 + 2
    // + 2 + 2 = 23. A line that begins with a space or a tab continues the field before it. In
    // ConnectionCloseFolded only the continued line says close, so a reader that dropped it would
    // wrongly keep the connection.
    std::vector<FramingCase> rows = {
        {"ContentLengthFolded", H11 + "Content-Length:\r\n 5\r\n\r\nhello" + next, false,
         {DONE, H11.size() + 23 + 5, 200, true, "", false}},
        {"ContentLengthListFoldedValuesDiffer", H11 + "Content-Length: 5,\r\n 6\r\n\r\nhello", false,
         {BAD, H11.size() + 26, 200, false, "Content-Length values differ", false}},
        {"TransferEncodingFolded", H11 + "Transfer-Encoding:\r\n chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + next, false,
         {DONE, H11.size() + 32 + 15, 200, true, "", false}},
        {"TransferEncodingCodingsFolded", H11 + "Transfer-Encoding: gzip,\r\n\tchunked\r\n\r\n0\r\n\r\n" + next, false,
         {DONE, H11.size() + 38 + 5, 200, true, "", false}},
        {"ConnectionCloseFolded", H11 + "Connection: keep-alive,\r\n close\r\nContent-Length: 0\r\n\r\n" + next, false,
         {DONE, H11.size() + 54, 200, false, "", false}},
        {"FoldedWithBareLineFeeds", "HTTP/1.1 200 OK\nContent-Length:\n 5\n\nhello" + next, false,
         {DONE, 36 + 5, 200, true, "", false}},
    };
    return rows;
}

// A second table on the same fixture, so every folded head also goes through each split of the
// test above.
INSTANTIATE_TEST_SUITE_P(FoldedHeads, FramingTest, testing::ValuesIn(folded_cases()),
                         [](const testing::TestParamInfo<FramingCase> &info) { return std::string(info.param.name); });

// A chunk-size line (its extensions and line end included) and a trailer
// section of the most bytes the reader takes, and one byte more. Too long to
// be fed split at every byte, they are fed whole, a byte at a time, and split
// around the byte that passes the limit.
std::vector<FramingCase> limit_cases()
{
    // A chunk-size line of length bytes, its CR LF included.
    auto size_line = [](const std::string &size, size_t length) {
        // The 3 stands for the semicolon and the CR LF: size "5" and length 20 give 1 + 1 + 16 +
        // 2. A length below size.size() + 3 would wrap round, as the subtraction is unsigned.
        return size + ";" + std::string(length - size.size() - 3, 'x') + "\r\n";
    };
    // A trailer section of length bytes, its last empty line included.
    auto trailer = [](size_t length) { return "X: " + std::string(length - 7, 't') + "\r\n\r\n"; };
    // Kept apart from the trailer because its three bytes do not count towards the trailer's
    // limit: the rows expect last_chunk.size() + HEAD_LIMIT bytes to be taken.
    const std::string last_chunk = "0\r\n";
    std::string largest_line = size_line("5", MOST_CHUNK_LINE);
    // At the limit everything is taken; one past it, the reader takes as many bytes as the limit
    // allows and refuses the next, here the final LF. The 12 is "hello\r\n", "0\r\n" and "\r\n", 7
    // + 3 + 2 bytes; the 9 is the same without the second of these, whose place a full-length line
    // takes.
    return {
        {"ChunkSizeLineAtItsLimit",
         CHUNKED + largest_line + "hello\r\n0\r\n\r\n",
         false,
         {DONE, CHUNKED.size() + MOST_CHUNK_LINE + 12, 200, true, "", false}},
        {"EachChunkSizeLineHasTheLimit",
         CHUNKED + largest_line + "hello\r\n" + size_line("0", MOST_CHUNK_LINE) + "\r\n",
         false,
         {DONE, CHUNKED.size() + 2 * MOST_CHUNK_LINE + 9, 200, true, "", false}},
        {"ChunkSizeLineOnePast",
         CHUNKED + size_line("5", MOST_CHUNK_LINE + 1) + "hello\r\n0\r\n\r\n",
         false,
         {BAD, CHUNKED.size() + MOST_CHUNK_LINE, 200, false, "chunk-size line is too long", false}},
        {"TrailerAtItsLimit",
         CHUNKED + last_chunk + trailer(HEAD_LIMIT),
         false,
         {DONE, CHUNKED.size() + last_chunk.size() + HEAD_LIMIT, 200, true, "", false}},
        {"TrailerOnePast",
         CHUNKED + last_chunk + trailer(HEAD_LIMIT + 1),
         false,
         {BAD, CHUNKED.size() + last_chunk.size() + HEAD_LIMIT, 200, false, "trailer section is too long", false}},
    };
}

TEST(Framing, LineLimitsAtTheirSizes)
{
    for (const FramingCase &row : limit_cases()) {
        // These rows have no test name of their own, so the trace tells which one failed.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(feed(row.reply, {}, false, false), row.expected) << "whole";
        EXPECT_EQ(feed(row.reply, {}, false, true), row.expected) << "whole, body skipped";
        std::vector<size_t> bytewise;
        for (size_t at = 1; at < row.reply.size(); at++)
            bytewise.push_back(at);
        EXPECT_EQ(feed(row.reply, bytewise, false, false), row.expected) << "a byte at a time";
        // In a BAD row used equals the index of the first refused byte, as the indexes start at 0;
        // in the other rows the last byte of the reply is taken.
        size_t limit_byte = row.expected.state == BAD ? row.expected.used : row.reply.size() - 1;
        // The splits put that byte in the second piece, at the start of it, and at the end of the
        // first piece. In the rows where it is the reply's last byte, the third split leaves an
        // empty second piece.
        for (size_t at = limit_byte - 1; at <= limit_byte + 1; at++)
            EXPECT_EQ(feed(row.reply, {at}, false, false), row.expected) << "split at " << at;
    }
}

// A body passed unseen counts in a Content-Length body and in a chunk.
TEST(Framing, AllowanceIsTheRestOfTheBodyOrTheChunk)
{
    static ReplyFraming framing;
    framing_start(framing, false);
    std::string head = H11 + "Content-Length: 1000000\r\n\r\n";
    // The head is fed alone, so all of it is taken and the whole body is still to come.
    EXPECT_EQ(framing_feed(framing, head.data(), head.size()), head.size());
    EXPECT_EQ(framing_allowance(framing), 1000000);
    framing_skip(framing, 999999);
    EXPECT_EQ(framing_allowance(framing), 1);
    // Skipped bytes count as seen although the reader never had them.
    EXPECT_EQ(framing.body_seen, 999999);
    framing_skip(framing, 1);
    // The skip of the last byte ends the reply by itself; no further feed is needed to notice it.
    EXPECT_TRUE(framing_done(framing));
    // Nothing may be skipped after the end, as the next bytes belong to another reply.
    EXPECT_EQ(framing_allowance(framing), 0);

    framing_start(framing, false);
    // Chunk sizes are hexadecimal, so 10000 stands for 65536 bytes.
    std::string chunked = CHUNKED + "10000\r\n";
    EXPECT_EQ(framing_feed(framing, chunked.data(), chunked.size()), chunked.size());
    EXPECT_EQ(framing_allowance(framing), 0x10000);
    framing_skip(framing, 0x10000);
    EXPECT_EQ(framing_allowance(framing), 0) << "the line end after the chunk must be seen";
    // The seven bytes are the line end of the chunk (2), the last chunk's size line (3) and the
    // empty line that ends the trailer (2).
    EXPECT_EQ(framing_feed(framing, "\r\n0\r\n\r\n", 7), 7u);
    EXPECT_TRUE(framing_done(framing));
}

// A head longer than the reader holds: read to the close where that can be
// waited for, a fault where the reply must end at its framed end.
TEST(Framing, HeadTooLongToFrame)
{
    static ReplyFraming framing;
    // The one long value alone fills HEAD_LIMIT, so the Content-Length after it lies beyond what
    // the reader holds and cannot set the end of the body.
    std::string head = H11 + "X-Long: " + std::string(HEAD_LIMIT, 'x') + "\r\nContent-Length: 2\r\n\r\nok";
    framing_start(framing, false);
    // Everything is taken, "ok" included, since a reply without a known end runs to the close.
    EXPECT_EQ(framing_feed(framing, head.data(), head.size()), head.size());
    EXPECT_EQ(framing.state, FramingState::TO_CLOSE);
    // With true as the third argument the reply has to end at its framed end: the same bytes are
    // now a fault once HEAD_LIMIT of them have been taken.
    framing_start(framing, false, true);
    EXPECT_EQ(framing_feed(framing, head.data(), head.size()), HEAD_LIMIT);
    EXPECT_EQ(framing.state, FramingState::BAD);
    EXPECT_STREQ(framing.error, "head longer than 65536 bytes");
}

} // namespace

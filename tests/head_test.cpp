// SPDX-License-Identifier: MIT
// The reply head: its status and the cache's verdict from literal reply
// heads, and the same facts whichever way the bytes arrive.
#include "client/http/head.h"

#include <gtest/gtest.h>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

// A head of the given lines, each ended by CRLF, and the empty line.
std::string head_of(std::initializer_list<const char *> lines)
{
    // Builds the reply by plain appending, so the caller's order of lines is kept, which matters
    // because repeated fields are judged by their last line. The text is not checked: a line that
    // starts with a blank goes in as it stands, and the fold cases rely on that.
    std::string head;
    for (const char *line : lines)
        head += std::string(line) + "\r\n";
    // The last CRLF is the empty line that ends a head. For the single line "HTTP/1.1 200 OK" the
    // result is "HTTP/1.1 200 OK\r\n\r\n", 19 bytes. An empty list gives just "\r\n".
    return head + "\r\n";
}

// ReplyHead holds 64 KiB: one on the heap for each test.
std::unique_ptr<ReplyHead> new_head()
{
    // The returned pointer owns the head, so each caller has one of its own and no bytes carry
    // over from one case to the next.
    auto head = std::make_unique<ReplyHead>();
    // head_start comes before the first head_take, just as it does when a used head is taken up
    // again for another reply.
    head_start(*head);
    return head;
}

// Runs the whole path in its simplest form: start a head, hand it the reply in one piece, then
// read the facts. The cases that cut the reply into pieces are further down.
HeadFacts facts_of_whole(const std::string &reply)
{
    auto head = new_head();
    // The return value is dropped on purpose. Some replies in the table, such as the empty one,
    // never complete a head, and the facts are still asked for.
    head_take(*head, reply.data(), reply.size());
    return head_facts(*head);
}

// One row of the verdict table: a reply as literal bytes, and the two facts that must be read from
// it.
struct VerdictCase {
    // Names the row in the trace of a failure, so it should tell the rows apart.
    const char *what;
    // Usually a head and nothing more, but a few rows put a body behind it, or hold a reply that
    // has no head.
    std::string head;
    // 0 stands for no usable status, as for "HTTP/1.1 20 OK" or a reply without a status line. The
    // verdict is a separate matter: that same row still expects HIT from its X-Cache field.
    int status;
    // Verdict::NONE means that no rule could tell, which is different from a miss.
    Verdict verdict;
};

// The rows pin an order of rules: Cache-Status, then X-Cache and X-Cache-Status together, then the
// codes in Via, then X-Varnish, then Age. A rule that finds nothing it can use passes to the next,
// and within a rule the last usable member or line counts. In the row where nginx's copy expired,
// "X-Cache: HIT" is followed by "X-Cache-Status: EXPIRED", so the result is MISS, although
// "X-Varnish: 5 3" and "Age: 4" further down the order would each say HIT.
const VerdictCase VERDICT_CASES[] = {
    // Cache-Status, RFC 9211's own examples (sections 2 and 3).
    {"RFC 9211: a hit", head_of({"HTTP/1.1 200 OK", "Cache-Status: ExampleCache; hit"}), 200, Verdict::HIT},
    {"RFC 9211: a miss", head_of({"HTTP/1.1 200 OK", "Cache-Status: ExampleCache; fwd=uri-miss"}), 200,
     Verdict::MISS},
    {"RFC 9211: a miss that stores",
     head_of({"HTTP/1.1 200 OK", "Cache-Status: ExampleCache; fwd=uri-miss; stored"}), 200, Verdict::MISS},
    {"RFC 9211: validated", head_of({"HTTP/1.1 200 OK", "Cache-Status: ExampleCache; fwd=stale; fwd-status=304"}),
     200, Verdict::REVALIDATED},
    {"RFC 9211: a stale hit", head_of({"HTTP/1.1 200 OK", "Cache-Status: ExampleCache; hit; ttl=-412"}), 200,
     Verdict::STALE},
    {"RFC 9211: two layers, a quoted name",
     head_of({"HTTP/1.1 200 OK", "Cache-Status: OriginCache; hit; ttl=1100, \"CDN Company Here\"; hit; ttl=545"}),
     200, Verdict::HIT},
    {"RFC 9211: three layers on three lines, the last counts",
     head_of({"HTTP/1.1 200 OK", "Cache-Status: ReverseProxyCache; hit",
              "Cache-Status: ForwardProxyCache; fwd=uri-miss; collapsed; stored",
              "Cache-Status: BrowserCache; fwd=uri-miss"}),
     200, Verdict::MISS},
    {"Cache-Status: a list, the last member counts",
     head_of({"HTTP/1.1 200 OK", "Cache-Status: Parent; fwd=uri-miss, Child; hit"}), 200, Verdict::HIT},
    {"Cache-Status: a list ending in a miss",
     head_of({"HTTP/1.1 200 OK", "Cache-Status: Parent; hit, Child; fwd=miss"}), 200, Verdict::MISS},
    {"Cache-Status: a hit with a ttl of 0 is fresh", head_of({"HTTP/1.1 200 OK", "Cache-Status: X; hit; ttl=0"}),
     200, Verdict::HIT},
    {"Cache-Status: a hit with a ttl above 0", head_of({"HTTP/1.1 200 OK", "Cache-Status: X; ttl=30; hit"}), 200,
     Verdict::HIT},
    {"Cache-Status: a hit with a ttl below 0 in any order",
     head_of({"HTTP/1.1 200 OK", "Cache-Status: X; TTL=-30; hit; key=\"a\""}), 200, Verdict::STALE},
    {"Cache-Status: ttl -0 is not below 0", head_of({"HTTP/1.1 200 OK", "Cache-Status: X; hit; ttl=-0"}), 200,
     Verdict::HIT},
    {"Cache-Status: a ttl that is no number", head_of({"HTTP/1.1 200 OK", "Cache-Status: X; hit; ttl=-x"}), 200,
     Verdict::HIT},
    {"Cache-Status: a ttl below 0 without hit is no stale hit",
     head_of({"HTTP/1.1 200 OK", "Cache-Status: X; fwd=stale; fwd-status=200; ttl=-30"}), 200, Verdict::MISS},
    {"Cache-Status: a stale hit behind a fresh one, the last counts",
     head_of({"HTTP/1.1 200 OK", "Cache-Status: Parent; hit; ttl=-5, Child; hit; ttl=30"}), 200, Verdict::HIT},
    {"Cache-Status: a fresh hit behind a stale one, the last counts",
     head_of({"HTTP/1.1 200 OK", "Cache-Status: Parent; hit; ttl=30, Child; hit; ttl=-5"}), 200, Verdict::STALE},
    {"Cache-Status: fwd=bypass", head_of({"HTTP/1.1 200 OK", "Cache-Status: ExampleCache; fwd=bypass"}), 200,
     Verdict::BYPASS},
    {"Cache-Status: fwd=method", head_of({"HTTP/1.1 200 OK", "Cache-Status: ExampleCache; fwd=method"}), 200,
     Verdict::BYPASS},
    {"Cache-Status: fwd=request", head_of({"HTTP/1.1 200 OK", "Cache-Status: ExampleCache; fwd=request"}), 200,
     Verdict::BYPASS},
    {"Cache-Status: fwd=vary-miss", head_of({"HTTP/1.1 200 OK", "Cache-Status: ExampleCache; fwd=vary-miss"}), 200,
     Verdict::MISS},
    {"Cache-Status: stale, fetched anew",
     head_of({"HTTP/1.1 200 OK", "Cache-Status: ExampleCache; fwd=stale; fwd-status=200"}), 200, Verdict::MISS},
    {"Cache-Status: hit=?0 is no hit", head_of({"HTTP/1.1 200 OK", "Cache-Status: ExampleCache; hit=?0; fwd=miss"}),
     200, Verdict::MISS},
    {"Cache-Status: hit=?1", head_of({"HTTP/1.1 200 OK", "Cache-Status: ExampleCache; hit=?1"}), 200, Verdict::HIT},
    {"Cache-Status: commas and parameters inside a quoted name are not read",
     head_of({"HTTP/1.1 200 OK", "Cache-Status: \"Cache, \\\"hit\\\"; hit\"; fwd=miss"}), 200, Verdict::MISS},
    {"Cache-Status: a comma inside a quoted parameter does not split the member",
     head_of({"HTTP/1.1 200 OK", "Cache-Status: Parent; hit, Child; fwd=miss; detail=\"a, b\""}), 200,
     Verdict::MISS},
    {"Cache-Status: parameters inside a quoted parameter are not read",
     head_of({"HTTP/1.1 200 OK", "Cache-Status: ExampleCache; fwd=miss; detail=\"x;hit;y\""}), 200, Verdict::MISS},
    {"Cache-Status: neither hit nor fwd, the next rule decides",
     head_of({"HTTP/1.1 200 OK", "Cache-Status: ExampleCache; stored", "X-Cache: HIT"}), 200, Verdict::HIT},
    {"Cache-Status: neither hit nor fwd, alone", head_of({"HTTP/1.1 200 OK", "Cache-Status: ExampleCache; stored"}),
     200, Verdict::NONE},
    {"Cache-Status comes before X-Cache",
     head_of({"HTTP/1.1 200 OK", "X-Cache: HIT", "Cache-Status: ExampleCache; fwd=uri-miss"}), 200, Verdict::MISS},
    {"Cache-Status in mixed case", head_of({"HTTP/1.1 200 OK", "cACHE-sTATUS: ExampleCache; HIT"}), 200,
     Verdict::HIT},

    // Apache mod_cache: X-Cache, with X-Cache-Detail beside it.
    {"Apache: hit",
     head_of({"HTTP/1.1 200 OK", "X-Cache: HIT from cache.test", "X-Cache-Detail: \"cache hit\" from cache.test"}),
     200, Verdict::HIT},
    {"Apache: miss",
     head_of({"HTTP/1.1 200 OK", "X-Cache: MISS from cache.test",
              "X-Cache-Detail: \"cache miss: attempting entity save\" from cache.test"}),
     200, Verdict::MISS},
    {"Apache: revalidated",
     head_of({"HTTP/1.1 200 OK", "X-Cache: REVALIDATE from cache.test",
              "X-Cache-Detail: \"conditional cache hit: entity refreshed\" from cache.test"}),
     200, Verdict::REVALIDATED},
    {"Apache: X-Cache-Detail alone tells nothing",
     head_of({"HTTP/1.1 200 OK", "X-Cache-Detail: \"cache hit\" from cache.test"}), 200, Verdict::NONE},

    // nginx: X-Cache-Status from $upstream_cache_status.
    {"nginx: HIT", head_of({"HTTP/1.1 200 OK", "Server: nginx", "X-Cache-Status: HIT"}), 200, Verdict::HIT},
    {"nginx: MISS", head_of({"HTTP/1.1 200 OK", "X-Cache-Status: MISS"}), 200, Verdict::MISS},
    {"nginx: EXPIRED", head_of({"HTTP/1.1 200 OK", "X-Cache-Status: EXPIRED"}), 200, Verdict::MISS},
    {"nginx: STALE", head_of({"HTTP/1.1 200 OK", "X-Cache-Status: STALE"}), 200, Verdict::STALE},
    {"nginx: UPDATING", head_of({"HTTP/1.1 200 OK", "X-Cache-Status: UPDATING"}), 200, Verdict::STALE},
    {"nginx: REVALIDATED", head_of({"HTTP/1.1 304 Not Modified", "X-Cache-Status: REVALIDATED"}), 304,
     Verdict::REVALIDATED},
    {"nginx: BYPASS", head_of({"HTTP/1.1 200 OK", "X-Cache-Status: BYPASS"}), 200, Verdict::BYPASS},
    {"nginx: the same variable as X-Cache", head_of({"HTTP/1.1 200 OK", "X-Cache: BYPASS"}), 200, Verdict::BYPASS},
    {"X-Cache-Status, then X-Cache: the last counts",
     head_of({"HTTP/1.1 200 OK", "X-Cache-Status: HIT", "X-Cache: MISS"}), 200, Verdict::MISS},
    {"X-Cache, then X-Cache-Status: the last counts",
     head_of({"HTTP/1.1 200 OK", "X-Cache: MISS", "X-Cache-Status: HIT"}), 200, Verdict::HIT},
    {"X-Cache, then an empty X-Cache-Status: X-Cache counts",
     head_of({"HTTP/1.1 200 OK", "X-Cache: STALE", "X-Cache-Status:"}), 200, Verdict::STALE},

    // X-Cache words of other caches.
    {"X-Cache: TCP_HIT", head_of({"HTTP/1.1 200 OK", "X-Cache: TCP_HIT"}), 200, Verdict::HIT},
    {"X-Cache: TCP_MEM_HIT", head_of({"HTTP/1.1 200 OK", "X-Cache: TCP_MEM_HIT from cache.test"}), 200,
     Verdict::HIT},
    {"X-Cache: TCP_MISS", head_of({"HTTP/1.1 200 OK", "X-Cache: TCP_MISS"}), 200, Verdict::MISS},
    {"X-Cache: TCP_REFRESH_UNMODIFIED", head_of({"HTTP/1.1 200 OK", "X-Cache: TCP_REFRESH_UNMODIFIED"}), 200,
     Verdict::REVALIDATED},
    {"X-Cache: REVALIDATED", head_of({"HTTP/1.1 200 OK", "X-Cache: REVALIDATED"}), 200, Verdict::REVALIDATED},
    {"X-Cache: a word not in the table is a miss", head_of({"HTTP/1.1 200 OK", "X-Cache: NOTCACHED"}), 200,
     Verdict::MISS},
    {"X-Cache: the first word counts", head_of({"HTTP/1.1 200 OK", "X-Cache: MISS from hit.test"}), 200,
     Verdict::MISS},
    {"X-Cache in mixed case", head_of({"HTTP/1.1 200 OK", "x-CACHE: Hit from cache.test"}), 200, Verdict::HIT},
    {"X-Cache word in mixed case", head_of({"HTTP/1.1 200 OK", "X-Cache: Revalidate from cache.test"}), 200,
     Verdict::REVALIDATED},
    {"X-Cache: a list, the last member counts",
     head_of({"HTTP/1.1 200 OK", "X-Cache: HIT from parent.test, MISS from child.test"}), 200, Verdict::MISS},
    {"X-Cache: repeated, the last line counts",
     head_of({"HTTP/1.1 200 OK", "X-Cache: MISS from parent.test", "X-Cache: HIT from child.test"}), 200,
     Verdict::HIT},
    {"X-Cache: an empty member is none", head_of({"HTTP/1.1 200 OK", "X-Cache: STALE from child.test, "}), 200,
     Verdict::STALE},
    {"X-Cache: empty, the next rule decides", head_of({"HTTP/1.1 200 OK", "X-Cache:", "Age: 12"}), 200,
     Verdict::HIT},
    {"X-Cache comes before Via",
     head_of({"HTTP/1.1 200 OK", "Via: http/1.1 ts.test (ApacheTrafficServer/9.2.9 [cHs f ])", "X-Cache: MISS"}),
     200, Verdict::MISS},

    // Traffic Server: the codes of its Via, short and long.
    {"Traffic Server: miss",
     head_of({"HTTP/1.1 200 OK", "Server: ATS/9.2.9", "Age: 0",
              "Via: http/1.0 traffic_server (ApacheTrafficServer/9.2.9 [cMsSfW])"}),
     200, Verdict::MISS},
    {"Traffic Server: hit",
     head_of({"HTTP/1.1 200 OK", "Age: 1", "Via: http/1.0 traffic_server (ApacheTrafficServer/9.2.9 [cHs f ])"}),
     200, Verdict::HIT},
    {"Traffic Server: revalidated",
     head_of({"HTTP/1.1 200 OK", "Age: 0", "Via: http/1.0 traffic_server (ApacheTrafficServer/9.2.9 [cSsNfU])"}),
     200, Verdict::REVALIDATED},
    {"Traffic Server: long miss",
     head_of({"HTTP/1.1 200 OK", "Age: 0",
              "Via: http/1.0 traffic_server (ApacheTrafficServer/9.2.9 "
              "[uScMsSfWpSeN:t cCMp sS])"}),
     200, Verdict::MISS},
    {"Traffic Server: long hit (the detail's cC is not the lookup)",
     head_of({"HTTP/1.1 200 OK", "Age: 1",
              "Via: http/1.0 traffic_server (ApacheTrafficServer/9.2.9 [uScHs f p eN:t cCHp s ])"}),
     200, Verdict::HIT},
    {"Traffic Server: long revalidated",
     head_of({"HTTP/1.1 200 OK", "Age: 0",
              "Via: http/1.0 traffic_server (ApacheTrafficServer/9.2.9 [uScSsNfUpSeN:t cCUp sS])"}),
     200, Verdict::REVALIDATED},
    {"Traffic Server: a hit in memory",
     head_of({"HTTP/1.1 200 OK", "Via: http/1.1 ts.test (ApacheTrafficServer/9.2.9 [cRs f ])"}), 200, Verdict::HIT},
    {"Traffic Server: stale and fetched again",
     head_of({"HTTP/1.1 200 OK", "Via: http/1.1 ts.test (ApacheTrafficServer/9.2.9 [cSsSfU])"}), 200,
     Verdict::MISS},
    {"Traffic Server: in the cache, not acceptable",
     head_of({"HTTP/1.1 200 OK", "Via: http/1.1 ts.test (ApacheTrafficServer/9.2.9 [cAsSfW])"}), 200,
     Verdict::MISS},
    {"Traffic Server: no look-up",
     head_of({"HTTP/1.1 411 Content Length Required",
              "Via: http/1.1 traffic_server (ApacheTrafficServer/9.2.9 [c s f ])"}),
     411, Verdict::NONE},
    {"Traffic Server: no look-up, long",
     head_of({"HTTP/1.1 411 Content Length Required", "Via: http/1.1 traffic_server (ApacheTrafficServer/9.2.9 "
                                                      "[uSc s f p eN:tNc  p s ])"}),
     411, Verdict::NONE},
    {"Traffic Server without codes: Via cannot tell, Age decides",
     head_of({"HTTP/1.1 200 OK", "Age: 1", "Via: http/1.0 traffic_server (ApacheTrafficServer/9.2.9)"}), 200,
     Verdict::HIT},
    {"Traffic Server without codes, Age 0",
     head_of({"HTTP/1.1 200 OK", "Age: 0", "Via: http/1.0 traffic_server (ApacheTrafficServer/9.2.9)"}), 200,
     Verdict::NONE},
    {"Via: the nearest hop with a code counts",
     head_of({"HTTP/1.1 200 OK", "Via: http/1.1 parent.test (ApacheTrafficServer/9.2.9 [cHs f ]), "
                                 "http/1.1 child.test (ApacheTrafficServer/9.2.9 [cMsSfW])"}),
     200, Verdict::MISS},
    {"Via: a nearer hop without a code is passed over",
     head_of({"HTTP/1.1 200 OK",
              "Via: http/1.1 ts.test (ApacheTrafficServer/9.2.9 [cHs f ]), 1.0 tinyproxy (tinyproxy/1.11.1)"}),
     200, Verdict::HIT},
    {"Via: repeated, the last line counts",
     head_of({"HTTP/1.1 200 OK", "Via: http/1.1 parent.test (ApacheTrafficServer/9.2.9 [cMsSfW])",
              "Via: http/1.1 child.test (ApacheTrafficServer/9.2.9 [cSsNfU])"}),
     200, Verdict::REVALIDATED},
    {"Via: a comma inside a comment does not split the hop",
     head_of({"HTTP/1.1 200 OK", "Via: http/1.1 parent.test (ApacheTrafficServer/9.2.9 [cMsSfW]), "
                                 "http/1.1 child.test (ApacheTrafficServer/9.2.9, (edge, east) [cHs f ])"}),
     200, Verdict::HIT},
    {"Via: brackets outside a comment are an address",
     head_of({"HTTP/1.1 200 OK", "Via: 1.1 [::1]:3128 (tinyproxy/1.11.1)", "Age: 3"}), 200, Verdict::HIT},
    {"Via: brackets of other words in a comment are no code",
     head_of({"HTTP/1.1 200 OK", "Via: http/1.1 parent.test (ApacheTrafficServer/9.2.9 [cHs f ]), "
                                 "1.1 child.test (tinyproxy/1.11.1 [clang])"}),
     200, Verdict::HIT},
    {"Via: brackets that begin like a code but go on in other letters are no code",
     head_of({"HTTP/1.1 200 OK", "Via: http/1.1 parent.test (ApacheTrafficServer/9.2.9 [cHs f ]), "
                                 "1.1 child.test (tinyproxy/1.11.1 [cMs note])"}),
     200, Verdict::HIT},
    {"Via in mixed case",
     head_of({"HTTP/1.1 200 OK", "vIA: http/1.1 ts.test (ApacheTrafficServer/9.2.9 [cHs f ])"}), 200, Verdict::HIT},
    {"Via comes before X-Varnish and Age",
     head_of({"HTTP/1.1 200 OK", "X-Varnish: 32773 32771", "Age: 9",
              "Via: http/1.1 ts.test (ApacheTrafficServer/9.2.9 [cMsSfW])"}),
     200, Verdict::MISS},

    // Varnish: X-Varnish holds one number for a miss, two for a hit.
    {"Varnish: miss", head_of({"HTTP/1.1 200 OK", "X-Varnish: 32770", "Age: 0", "Via: 1.1 varnish (Varnish/7.1)"}),
     200, Verdict::MISS},
    {"Varnish: hit",
     head_of({"HTTP/1.1 200 OK", "X-Varnish: 32773 32771", "Age: 5", "Via: 1.1 varnish (Varnish/7.1)"}), 200,
     Verdict::HIT},
    {"Varnish: X-Varnish comes before Age", head_of({"HTTP/1.1 200 OK", "X-Varnish: 32776", "Age: 5"}), 200,
     Verdict::MISS},
    {"Varnish: two layers, the last counts",
     head_of({"HTTP/1.1 200 OK", "X-Varnish: 32773 32771", "x-varnish: 98306"}), 200, Verdict::MISS},
    {"Varnish: X-Varnish that is no number, Age decides", head_of({"HTTP/1.1 200 OK", "X-Varnish: abc", "Age: 5"}),
     200, Verdict::HIT},

    // Two caches, heads as they came from them: nginx (X-Cache-Status) in
    // front of Varnish (X-Cache set from obj.hits), then tinyproxy in front of
    // Traffic Server. The nearer cache's verdict counts.
    {"nginx in front of Varnish: both miss",
     head_of({"HTTP/1.1 200 OK", "Server: nginx/1.22.1", "Date: Mon, 21 Dec 2026 15:49:12 GMT",
              "Content-Type: text/html", "Content-Length: 22", "Connection: close",
              "Last-Modified: Sat, 03 Feb 2001 04:05:06 GMT", "ETag: \"3a7b8372-16\"", "X-Varnish: 2", "Age: 0",
              "Via: 1.1 varnish (Varnish/7.1)", "X-Cache: MISS", "X-Cache-Status: MISS", "Accept-Ranges: bytes"}),
     200, Verdict::MISS},
    {"nginx in front of Varnish: nginx hits the reply of Varnish's miss",
     head_of({"HTTP/1.1 200 OK", "Server: nginx/1.22.1", "Date: Mon, 21 Dec 2026 15:49:12 GMT",
              "Content-Type: text/html", "Content-Length: 22", "Connection: close",
              "Last-Modified: Sat, 03 Feb 2001 04:05:06 GMT", "ETag: \"3a7b8372-16\"", "X-Varnish: 2", "Age: 0",
              "Via: 1.1 varnish (Varnish/7.1)", "X-Cache: MISS", "X-Cache-Status: HIT", "Accept-Ranges: bytes"}),
     200, Verdict::HIT},
    {"nginx in front of Varnish: nginx's copy expired, Varnish hits",
     head_of({"HTTP/1.1 200 OK", "Server: nginx/1.22.1", "Date: Mon, 21 Dec 2026 15:49:16 GMT",
              "Content-Type: text/html", "Content-Length: 22", "Connection: close",
              "Last-Modified: Sat, 03 Feb 2001 04:05:06 GMT", "ETag: \"3a7b8372-16\"", "X-Varnish: 5 3", "Age: 4",
              "Via: 1.1 varnish (Varnish/7.1)", "X-Cache: HIT", "X-Cache-Status: EXPIRED", "Accept-Ranges: bytes"}),
     200, Verdict::MISS},
    {"tinyproxy in front of Traffic Server: a miss",
     head_of({"HTTP/1.0 200 OK",
              "Via: http/1.1 traffic_server (ApacheTrafficServer/9.2.9 [cMsSfW]), 1.0 vm (tinyproxy/1.11.1)",
              "Server: ATS/9.2.9", "Date: Mon, 21 Dec 2026 15:49:31 GMT", "Content-Type: text/html",
              "Content-Length: 22", "Last-Modified: Sat, 03 Feb 2001 04:05:06 GMT", "ETag: \"3a7b8372-16\"",
              "Accept-Ranges: bytes", "Age: 0"}),
     200, Verdict::MISS},
    {"tinyproxy in front of Traffic Server: a hit",
     head_of({"HTTP/1.0 200 OK",
              "Via: http/1.1 traffic_server (ApacheTrafficServer/9.2.9 [cHs f ]), 1.0 vm (tinyproxy/1.11.1)",
              "Server: ATS/9.2.9", "Date: Mon, 21 Dec 2026 15:49:31 GMT", "Content-Type: text/html",
              "Content-Length: 22", "Last-Modified: Sat, 03 Feb 2001 04:05:06 GMT", "ETag: \"3a7b8372-16\"",
              "Accept-Ranges: bytes", "Age: 1"}),
     200, Verdict::HIT},
    {"tinyproxy in front of Traffic Server: a hit in memory",
     head_of({"HTTP/1.0 200 OK",
              "Via: http/1.1 traffic_server (ApacheTrafficServer/9.2.9 [cRs f ]), 1.0 vm (tinyproxy/1.11.1)",
              "Server: ATS/9.2.9", "Date: Mon, 21 Dec 2026 15:49:31 GMT", "Content-Type: text/html",
              "Content-Length: 22", "Last-Modified: Sat, 03 Feb 2001 04:05:06 GMT", "ETag: \"3a7b8372-16\"",
              "Accept-Ranges: bytes", "Age: 2"}),
     200, Verdict::HIT},

    // Age alone.
    {"Age above 0", head_of({"HTTP/1.1 200 OK", "Age: 120"}), 200, Verdict::HIT},
    {"Age 0 tells nothing", head_of({"HTTP/1.1 200 OK", "Age: 0"}), 200, Verdict::NONE},
    {"Age repeated, the last counts", head_of({"HTTP/1.1 200 OK", "Age: 5", "Age: 0"}), 200, Verdict::NONE},
    {"Age repeated, the last counts, above 0", head_of({"HTTP/1.1 200 OK", "AGE: 0", "age: 7"}), 200, Verdict::HIT},
    {"Age that is no number", head_of({"HTTP/1.1 200 OK", "Age: soon"}), 200, Verdict::NONE},

    // tinyproxy: a plain Via.
    {"tinyproxy", head_of({"HTTP/1.0 200 OK", "Via: 1.0 tinyproxy (tinyproxy/1.11.1)"}), 200, Verdict::NONE},

    // Status lines, heads without verdicts, and replies without heads.
    {"no field of the rules", head_of({"HTTP/1.1 404 Not Found", "Content-Type: text/html", "Content-Length: 9"}),
     404, Verdict::NONE},
    {"a status line alone", "HTTP/1.0 204 No Content\r\n\r\n", 204, Verdict::NONE},
    {"bare line feeds", "HTTP/1.1 200 OK\nAge: 3\nX-Cache: MISS\n\n", 200, Verdict::MISS},
    {"no reason phrase", "HTTP/1.0 503\r\nX-Cache: STALE\r\n\r\n", 503, Verdict::STALE},
    {"a status of two digits is none", head_of({"HTTP/1.1 20 OK", "X-Cache: HIT"}), 0, Verdict::HIT},
    {"a status of four digits is none", head_of({"HTTP/1.1 2000 OK"}), 0, Verdict::NONE},
    {"a status below 100 is none", head_of({"HTTP/1.1 099 Odd"}), 0, Verdict::NONE},
    {"a version of letters is none", head_of({"HTTP/x.y 200 OK"}), 0, Verdict::NONE},
    {"the field name is the whole text before the colon",
     head_of({"HTTP/1.1 200 OK", "X-Cache : HIT", "Age : 5", "X-Cache-Hits: 3"}), 200, Verdict::NONE},
    {"a folded line continues the field before it, and names none",
     head_of({"HTTP/1.1 200 OK", "X-Other: a", " X-Cache: HIT"}), 200, Verdict::NONE},
    {"a reply without a status line", "X-Cache: HIT\r\nAge: 5\r\n\r\nbody", 0, Verdict::NONE},
    {"an HTTP/0.9-style reply", "<html><body>X-Cache: HIT\n\n</body></html>\n", 0, Verdict::NONE},
    {"an empty reply", "", 0, Verdict::NONE},
    {"fields in the body do not count", "HTTP/1.0 200 OK\r\nAge: 0\r\n\r\nX-Cache: HIT\r\n\r\n", 200,
     Verdict::NONE},
};

// Runs the table through facts_of_whole. The checks are EXPECT and not ASSERT, so one wrong row
// does not hide the rows after it.
TEST(ReplyHead, VerdictAndStatusOfEachRule)
{
    for (const VerdictCase &c : VERDICT_CASES) {
        // Without the trace a failure would give just the line inside the loop, which is the same
        // for each row.
        SCOPED_TRACE(c.what);
        // Both facts come from one call on the same head, so a row also shows that a bad status
        // line does not by itself spoil the verdict, or the other way round.
        HeadFacts facts = facts_of_whole(c.head);
        EXPECT_EQ(facts.status, c.status);
        // Comparing names makes a failure print words such as "HIT" and "MISS" instead of raw enum
        // values. This tells verdicts apart only while their names differ, which the VerdictNames
        // test below pins down.
        EXPECT_STREQ(verdict_name(facts.verdict), verdict_name(c.verdict));
    }
}

// Fixes the text of each verdict. The other tests compare verdicts through these names, so two
// verdicts sharing a name would weaken them all.
TEST(ReplyHead, VerdictNames)
{
    // Each row pairs a verdict with its exact text, capitals included. NONE is written as a dash,
    // not as a word.
    const struct {
        Verdict verdict;
        const char *name;
    } names[] = {
        {Verdict::NONE, "-"},      {Verdict::HIT, "HIT"},
        {Verdict::MISS, "MISS"},   {Verdict::REVALIDATED, "REVALIDATED"},
        {Verdict::STALE, "STALE"}, {Verdict::BYPASS, "BYPASS"},
    };
    // Stops the build when a verdict is added without a row here. The number of rows, six, has to
    // equal VERDICT_COUNT.
    static_assert(sizeof names / sizeof names[0] == VERDICT_COUNT);
    // EXPECT_STREQ compares the characters. A plain EXPECT_EQ on two char pointers would compare
    // addresses.
    for (const auto &row : names)
        EXPECT_STREQ(verdict_name(row.verdict), row.name);
    // The count cast to a Verdict matches none of the rows above. verdict_name has to answer it
    // with the dash it uses for NONE, instead of reading past its names.
    EXPECT_STREQ(verdict_name(static_cast<Verdict>(VERDICT_COUNT)), "-");
}

// A head that never ends: field lines beyond HEAD_LIMIT. The first line
// says HIT, and a line that the limit cuts through would say MISS when read
// as it was cut (and when read whole), so only the complete lines count.
std::string endless_head()
{
    // These two lines are complete and lie far inside the limit, so they supply the status 200 and
    // the verdict HIT that the endless cases expect.
    std::string reply = "HTTP/1.1 200 OK\r\nX-Cache: HIT\r\n";
    // Each filler line is 62 bytes: 10 for the name, colon and blank, 50 letters and the CRLF. The
    // loop stops at or past HEAD_LIMIT, so the resize that follows shortens the text and never
    // pads it with NUL bytes.
    while (reply.size() < HEAD_LIMIT)
        reply += "X-Filler: " + std::string(50, 'f') + "\r\n";
    // 13 is 2 for the CRLF that closes the cut filler line, 9 for "X-Cache: " and 2 for "MI", so
    // the bytes up to the limit end in "X-Cache: MI". The cut has to fall inside a filler line. If
    // it fell right behind a line's CRLF, the CRLF added next would form an empty line and end the
    // head early; check this when changing the filler or the first two lines.
    reply.resize(HEAD_LIMIT - 13);
    reply += "\r\nX-Cache: MISS\r\n"; // the limit falls inside "MISS"
    // Puts 12400 more bytes behind the limit, so that a reader cutting the reply into pieces of
    // 1000 still has several to offer after the head is full.
    for (int i = 0; i < 200; i++)
        reply += "X-Filler: " + std::string(50, 'g') + "\r\n";
    // The empty line does come in the end, but far beyond the limit, so a head that went on
    // reading would wrongly report that it had ended.
    return reply + "\r\n";
}

// The head is 75 bytes: 17 for the status line, 37 for X-Cache, 19 for Content-Length and 2 for
// the empty line. With the body the reply is 80 bytes. The cut positions in the arrival table are
// offsets into this text, so a change here moves what they split.
const std::string REPLY =
    "HTTP/1.1 200 OK\r\nX-Cache: REVALIDATE from cache.test\r\nContent-Length: 5\r\n\r\nhello";
// 5 is the length of "hello" and has to follow the body. Objects at namespace scope in one source
// file are initialised in the order they are defined, so REPLY must stay above this line.
const size_t REPLY_HEAD = REPLY.size() - 5;
// The head is 24 bytes: 16 for the status line, 7 for Age and 1 for the empty line. The body holds
// an empty line and an X-Cache line of its own; reading beyond the first empty line would turn the
// expected HIT into MISS.
const std::string BARE_REPLY = "HTTP/1.0 200 OK\nAge: 4\n\nbody\n\nX-Cache: MISS\n";
// The head is 28 bytes and 1048576 bytes of body follow, far more than a ReplyHead can hold. The
// case passes only if the surplus is dropped and not counted as a head that is too long.
const std::string MEGABYTE_REPLY = "HTTP/1.1 200 OK\r\nAge: 30\r\n\r\n" + std::string(1 << 20, 'x');
// Age says HIT; the cut line would say MISS, were it read.
const std::string CLOSED_EARLY = "HTTP/1.1 200 OK\r\nAge: 7\r\nX-Cache: MIS";
// Contains an empty line, so a search for the end of a head would find one. The expected length of
// 1 shows that reading stops at "<", the first byte that cannot belong to "HTTP/".
const std::string HTTP_09 = "<html>\r\n\r\n</html>\r\n";

// One way for a reply to arrive, and what the head must hold and report afterwards. The same reply
// stands in several rows with different cuts and the same expectations.
struct Arrival {
    const char *what;
    std::string reply;        // all the bytes that arrive before the close
    // These are ascending offsets from the start of the reply, not lengths of pieces. For the 80
    // bytes of REPLY, {3, 10} gives pieces of 3, 7 and 70 bytes. The end of the reply is not
    // listed, since the test adds it.
    std::vector<size_t> cuts; // where the reply is cut into pieces
    size_t piece;             // or: pieces of this size; 0 for none
    int status;
    Verdict verdict;
    // True only when the empty line was reached. It is false when the reply closed early, when the
    // limit was hit, and when the bytes turned out not to begin a status line.
    bool ended;
    size_t length; // of the bytes held
};

// Feeds each reply piece by piece, checks after every piece that the head's answer agrees with its
// state, and compares the bytes held and the facts at the end.
TEST(ReplyHead, SameFactsWhicheverWayTheBytesArrive)
{
    // Built once, because three rows use the same long text and differ just in how it is cut.
    const std::string endless = endless_head();
    // The cuts aim at places where state must survive between calls. In REPLY, 21 is four bytes
    // into "X-Cache"; find from 20 skips the CR of the status line and yields 52, so its cut at 53
    // parts CR from LF; 74 parts the CR and LF of the empty line. A reply cut off at "HTTP/1.1 200
    // O" still has status 200, while one cut off at "HTTP/1.1 2" has 0.
    const Arrival arrivals[] = {
        {"whole", REPLY, {}, 0, 200, Verdict::REVALIDATED, true, REPLY_HEAD},
        {"one byte at a time", REPLY, {}, 1, 200, Verdict::REVALIDATED, true, REPLY_HEAD},
        {"split inside the status line", REPLY, {7}, 0, 200, Verdict::REVALIDATED, true, REPLY_HEAD},
        {"split inside the status code", REPLY, {3, 10}, 0, 200, Verdict::REVALIDATED, true, REPLY_HEAD},
        {"split inside a field name", REPLY, {21}, 0, 200, Verdict::REVALIDATED, true, REPLY_HEAD},
        {"split between CR and LF of a field line", REPLY, {REPLY.find('\r', 20) + 1}, 0, 200, Verdict::REVALIDATED,
         true, REPLY_HEAD},
        {"split between CR and LF of the empty line", REPLY, {REPLY_HEAD - 1}, 0, 200, Verdict::REVALIDATED, true,
         REPLY_HEAD},
        {"split after the CRLF of the last field line", REPLY, {REPLY_HEAD - 2}, 0, 200, Verdict::REVALIDATED, true,
         REPLY_HEAD},
        {"split right after the head", REPLY, {REPLY_HEAD}, 0, 200, Verdict::REVALIDATED, true, REPLY_HEAD},
        {"bare line feeds, whole", BARE_REPLY, {}, 0, 200, Verdict::HIT, true, 24},
        {"bare line feeds, one byte at a time", BARE_REPLY, {}, 1, 200, Verdict::HIT, true, 24},
        {"bare line feeds, split between them", BARE_REPLY, {23}, 0, 200, Verdict::HIT, true, 24},
        {"a megabyte of which only the head matters", MEGABYTE_REPLY, {}, 0, 200, Verdict::HIT, true, 28},
        {"a head that never ends, whole", endless, {}, 0, 200, Verdict::HIT, false, HEAD_LIMIT},
        {"a head that never ends, in pieces", endless, {}, 1000, 200, Verdict::HIT, false, HEAD_LIMIT},
        {"a head that never ends, one byte at a time", endless, {}, 1, 200, Verdict::HIT, false, HEAD_LIMIT},
        {"a reply that closes before its head ends", CLOSED_EARLY, {}, 0, 200, Verdict::HIT, false,
         CLOSED_EARLY.size()},
        {"a reply that closes early, one byte at a time", CLOSED_EARLY, {}, 1, 200, Verdict::HIT, false,
         CLOSED_EARLY.size()},
        {"a reply that closes inside the status line", REPLY.substr(0, 14), {}, 0, 200, Verdict::NONE, false, 14},
        {"a reply that closes inside the status code", REPLY.substr(0, 10), {}, 0, 0, Verdict::NONE, false, 10},
        {"an HTTP/0.9 reply is not searched for a head", HTTP_09, {}, 0, 0, Verdict::NONE, false, 1},
        {"an HTTP/0.9 reply, one byte at a time", HTTP_09, {}, 1, 0, Verdict::NONE, false, 1},
        {"a reply that starts like a status line and is not one", "HTTP-ish\r\n\r\n", {}, 0, 0, Verdict::NONE, false,
         5},
    };
    for (const Arrival &a : arrivals) {
        SCOPED_TRACE(a.what);
        const std::string &reply = a.reply;
        // A copy, because the row is const and more cuts are added below.
        std::vector<size_t> cuts = a.cuts;
        // The test for a piece of 0 keeps rows without a piece size out of the loop, which would
        // otherwise never advance. A piece of 1 on the 80 bytes of REPLY gives the cuts 1 to 79.
        for (size_t at = a.piece; a.piece != 0 && at < reply.size(); at += a.piece)
            cuts.push_back(at);
        // The last cut is the end of the reply, so the remaining bytes are delivered too. A row
        // with no cuts thereby becomes one single piece.
        cuts.push_back(reply.size());
        auto head = new_head();
        size_t from = 0;
        // Holds the answer to the previous piece. It starts as true because a fresh head has to
        // want bytes.
        bool wanted = true;
        for (size_t cut : cuts) {
            // The length before the call, to show afterwards whether a head that was already
            // finished has grown.
            size_t held = head->length;
            // Hands over the bytes from the previous cut up to this one. The pieces go on being
            // offered after the head has said no, which is how the refusal gets tested.
            bool wants = head_take(*head, reply.data() + from, cut - from);
            if (!wanted) {
                // Once it wants no more, it takes no more.
                EXPECT_FALSE(wants);
                EXPECT_EQ(head->length, held);
            }
            // A head may ask for more only while it has neither met its empty line nor filled up.
            // Wanting more at HEAD_LIMIT would leave a caller reading on with no room for the
            // bytes.
            if (wants) {
                EXPECT_FALSE(head->ended);
                EXPECT_LT(head->length, HEAD_LIMIT);
            }
            wanted = wants;
            from = cut;
        }
        // Checked apart from the length, since a stop at the limit or at a wrong first byte also
        // makes head_take answer false without the head having ended.
        EXPECT_EQ(head->ended, a.ended);
        EXPECT_EQ(head->length, a.length);
        // The bytes held must be an exact prefix of the reply, so nothing is lost, doubled or
        // reordered at a cut. The length is passed along because the end of the bytes is given by
        // head->length and not by a terminator.
        EXPECT_EQ(std::string(head->bytes.data(), head->length), reply.substr(0, a.length));
        // The facts are asked for even when the head did not end. For CLOSED_EARLY the whole line
        // "Age: 7" gives HIT, and the unfinished "X-Cache: MIS" is left out although X-Cache
        // otherwise comes before Age.
        HeadFacts facts = head_facts(*head);
        EXPECT_EQ(facts.status, a.status);
        EXPECT_STREQ(verdict_name(facts.verdict), verdict_name(a.verdict));
    }
}

// The head that bytes give when they come in pieces cut at cuts.
std::unique_ptr<ReplyHead> head_in_pieces(const std::string &reply, const std::vector<size_t> &cuts)
{
    // Differs from the loop above in that it checks nothing on the way; its caller looks just at
    // the finished head.
    auto head = new_head();
    size_t from = 0;
    // The cuts must ascend and stay within the reply. The lengths are unsigned, so a cut smaller
    // than the one before would wrap round to a huge length.
    for (size_t cut : cuts) {
        head_take(*head, reply.data() + from, cut - from);
        from = cut;
    }
    // Delivers what lies behind the last cut. With no cuts this is the whole reply in one call.
    head_take(*head, reply.data() + from, reply.size() - from);
    return head;
}

// The value of the last field line named name, its runs of blanks and tabs
// each made one blank; "(none)" when no line names it.
std::string field_value(const ReplyHead &head, const std::string &name)
{
    // The placeholder tells a missing field from one that is present and empty, which gives an
    // empty string.
    std::string found = "(none)";
    // The position that head_next_field moves on from call to call; it has to start at 0 to see
    // the first field.
    size_t at = 0;
    std::string_view field;
    std::string_view value;
    // Runs through to the last field without stopping at a match, because a later line of the same
    // name has to replace an earlier one.
    while (head_next_field(head, &at, &field, &value)) {
        if (!same_ignoring_case(field, name))
            continue;
        // Drops the placeholder, or the value of an earlier line with the same name.
        found.clear();
        // Only blanks and tabs are folded into one blank. A CR or LF left over from a fold would
        // be copied as it is and fail the comparison. The ends are not trimmed here either, so for
        // "X-Cache:" continued by " HIT" the expected "HIT" requires that head_next_field already
        // leaves the outer white space off.
        for (char c : value)
            if (c != ' ' && c != '\t')
                found += c;
            else if (found.empty() || found.back() != ' ')
                found += ' ';
    }
    return found;
}

// A field folded over lines (the obsolete line folding of RFC 9112, section
// 5.2) is read as one line, a blank where each fold stood, by the framing
// and the verdict alike, whichever way its bytes arrive: whole, cut at each
// byte, one byte at a time. White space right after the status line
// continues no field.
TEST(ReplyHead, FoldedFieldIsOneValue)
{
    // Each row checks two readers of the same bytes: the field value as head_next_field gives it,
    // and the verdict from head_facts. They have to agree on where a folded field ends.
    struct Fold {
        const char *what;
        // The head without a body. Its size is also the length the ReplyHead must report.
        std::string head;
        const char *field; // of the value read
        const char *value; // its blanks made one
        // The verdict of the whole head, which may come from another field than the one read: the
        // row about X-Other gets its MISS from the X-Cache line behind it.
        Verdict verdict;
    } folds[] = {
        {"folded after the colon", head_of({"HTTP/1.1 200 OK", "X-Cache:", " HIT"}), "X-Cache", "HIT", Verdict::HIT},
        {"a list continued after a tab",
         head_of({"HTTP/1.1 200 OK", "Cache-Status: Parent; hit,", "\tChild; fwd=miss"}), "Cache-Status",
         "Parent; hit, Child; fwd=miss", Verdict::MISS},
        {"over three lines", head_of({"HTTP/1.1 200 OK", "Cache-Status: A; fwd=miss,", " B; fwd=miss,", "  C; hit"}),
         "Cache-Status", "A; fwd=miss, B; fwd=miss, C; hit", Verdict::HIT},
        {"inside a comment", head_of({"HTTP/1.1 200 OK", "Via: 1.1 cache (ApacheTrafficServer/9.2", " [cHs f ])"}),
         "Via", "1.1 cache (ApacheTrafficServer/9.2 [cHs f ])", Verdict::HIT},
        {"bare line feeds", "HTTP/1.1 200 OK\nAge:\n 5\n\n", "Age", "5", Verdict::HIT},
        {"a folded line of white space alone", head_of({"HTTP/1.1 200 OK", "X-Cache: HIT", " \t"}), "X-Cache", "HIT",
         Verdict::HIT},
        {"the next field stays a field of its own",
         head_of({"HTTP/1.1 200 OK", "X-Other: a,", " b", "X-Cache: MISS"}), "X-Other", "a, b", Verdict::MISS},
        {"white space after the status line continues nothing",
         head_of({"HTTP/1.1 200 OK", " X-Cache: HIT", "Age: 0"}), "X-Cache", "(none)", Verdict::NONE},
    };
    for (const Fold &fold : folds) {
        SCOPED_TRACE(fold.what);
        // The added line would say HIT. Rows that expect MISS or NONE, and the one that expects no
        // X-Cache field at all, would fail if the body were read as part of the head.
        const std::string reply = fold.head + "X-Cache: HIT\r\n\r\n"; // a body that looks like a field
        // Starts with one empty list of cuts, which is the reply arriving whole.
        std::vector<std::vector<size_t>> arrivals = {{}};
        std::vector<size_t> bytewise;
        // Stops short of 0 and of the full size, as a cut there would split nothing. The row with
        // bare line feeds has 41 bytes in all, so it gets 40 single cuts and 42 arrivals with the
        // whole and the bytewise one. Among these are the cuts between a line's end and the blank
        // that continues it, where the end of the line does not yet tell whether the field is
        // complete.
        for (size_t at = 1; at < reply.size(); at++) {
            arrivals.push_back({at});
            bytewise.push_back(at);
        }
        arrivals.push_back(bytewise);
        for (const std::vector<size_t> &cuts : arrivals) {
            // Names the arrival in a failure: "cut at 21" for a single cut, "0 cuts" for the whole
            // reply, and the number of cuts for the bytewise one.
            SCOPED_TRACE(cuts.size() == 1 ? "cut at " + std::to_string(cuts[0])
                                          : std::to_string(cuts.size()) + " cuts");
            auto head = head_in_pieces(reply, cuts);
            EXPECT_TRUE(head->ended);
            // The length is that of the head as it was sent, so reading a fold as one blank must
            // not shorten the count of bytes held, and none of the body may be counted.
            EXPECT_EQ(head->length, fold.head.size());
            // Checks the joined value by itself, since a wrongly joined field could still happen
            // to give the right verdict.
            EXPECT_EQ(field_value(*head, fold.field), fold.value);
            HeadFacts facts = head_facts(*head);
            EXPECT_EQ(facts.status, 200);
            EXPECT_STREQ(verdict_name(facts.verdict), verdict_name(fold.verdict));
        }
    }
}

// Follows one head through its whole life: empty, half filled, ended, offered more, and started
// again for a second reply.
TEST(ReplyHead, TakeSaysWhetherItWantsMore)
{
    auto head = new_head();
    // A null pointer is allowed together with a length of 0. Such a call takes nothing and leaves
    // the head wanting more.
    EXPECT_TRUE(head_take(*head, nullptr, 0));
    // 20 bytes are the status line of 17 and "X-C", so the head is stopped in the middle of a
    // field name.
    EXPECT_TRUE(head_take(*head, REPLY.data(), 20));
    // The other 60 bytes hold the rest of the head and the body. The end of the head lies inside
    // this piece, so the answer is false although bytes were left over.
    EXPECT_FALSE(head_take(*head, REPLY.data() + 20, REPLY.size() - 20));
    EXPECT_TRUE(head->ended);
    // After the end both a piece with bytes and an empty one get false. The empty call got true on
    // the fresh head above, so the answer depends on the state of the head and not on the length
    // passed.
    EXPECT_FALSE(head_take(*head, "more", 4));
    EXPECT_FALSE(head_take(*head, nullptr, 0));
    // Still 75: neither the five bytes of "hello" nor the four of "more" were added.
    EXPECT_EQ(head->length, REPLY_HEAD);

    // head_start makes a used head ready for the next reply.
    head_start(*head);
    // The length and the ended mark both have to be reset. If the mark stayed set, the next
    // head_take would refuse the new reply.
    EXPECT_EQ(head->length, 0u);
    EXPECT_FALSE(head->ended);
    // Chosen to differ from the first reply in both facts: 404 and MISS against 200 and
    // REVALIDATED. Anything left over from the first reply would show.
    const std::string next = head_of({"HTTP/1.1 404 Not Found", "X-Cache: MISS"});
    // False on the first call, because the whole head arrives at once together with its empty
    // line.
    EXPECT_FALSE(head_take(*head, next.data(), next.size()));
    HeadFacts facts = head_facts(*head);
    EXPECT_EQ(facts.status, 404);
    EXPECT_EQ(facts.verdict, Verdict::MISS);
}

} // namespace

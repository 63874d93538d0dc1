/*
 * Works out what a reload changes between two named route configurations. Sections whose name and
 * values both match are kept at once. All other sections are matched again by route identity, so a
 * route moved to another section is still kept or changed rather than removed and added. The
 * result holds pointers to the values of both maps, which must stay alive while it is used.
 */
#include "pellard/RouteDifference.h"

#include <algorithm>

namespace pellard {

namespace {

bool identityLess(const RouteConfig* a, const RouteConfig* b)
{
    return a->identityBefore(*b);
}

// The difference by identity of two lists of routes (each in section order), added to `d`.
RouteDifference byIdentity(std::vector<const RouteConfig*> olds, std::vector<const RouteConfig*> news, RouteDifference d)
{
    // Stable: routes of one identity keep their section order.
    std::stable_sort(olds.begin(), olds.end(), identityLess);
    std::stable_sort(news.begin(), news.end(), identityLess);
    size_t o = 0, n = 0;
    // A merge of two lists sorted by identity: an identity found on one side only is removed (old)
    // or added (new).
    while (o < olds.size() || n < news.size()) {
        if (n == news.size() || (o < olds.size() && identityLess(olds[o], news[n]))) {
            d.removed.push_back(olds[o++]);
            continue;
        }
        if (o == olds.size() || identityLess(news[n], olds[o])) {
            d.added.push_back(news[n++]);
            continue;
        }
        // One identity on both sides (more than one route only when sections repeat it):
        // equal routes pair first, the rest pair in order as changed.
        size_t oEnd = o, nEnd = n;
        // Finds the run of routes sharing this identity on each side; the runs are adjacent
        // because the lists are sorted.
        while (oEnd < olds.size() && olds[oEnd]->sameIdentity(*olds[o]))
            ++oEnd;
        while (nEnd < news.size() && news[nEnd]->sameIdentity(*news[n]))
            ++nEnd;
        std::vector<bool> oldPaired(oEnd - o, false), newPaired(nEnd - n, false);
        // Equal values pair first, each new route with the first unpaired old one. Example: old [x
        // mtu 0, y mtu 1400] and new [z mtu 1400] keep y as z and remove x.
        for (size_t j = n; j < nEnd; ++j) {
            for (size_t i = o; i < oEnd; ++i) {
                if (!oldPaired[i - o] && sameValues(*olds[i], *news[j])) {
                    oldPaired[i - o] = newPaired[j - n] = true;
                    d.kept.emplace_back(olds[i], news[j]);
                    break;
                }
            }
        }
        size_t i = o, j = n;
        // Leftovers pair in section order as changed; whatever is left on the longer side is
        // removed or added.
        for (;;) {
            while (i < oEnd && oldPaired[i - o])
                ++i;
            while (j < nEnd && newPaired[j - n])
                ++j;
            if (i == oEnd || j == nEnd)
                break;
            d.changed.emplace_back(olds[i++], news[j++]);
        }
        for (; i < oEnd; ++i)
            if (!oldPaired[i - o])
                d.removed.push_back(olds[i]);
        for (; j < nEnd; ++j)
            if (!newPaired[j - n])
                d.added.push_back(news[j]);
        o = oEnd;
        n = nEnd;
    }
    return d;
}


} // namespace

RouteDifference routeDifference(const std::map<std::string, RouteConfig>& olds,
                                const std::map<std::string, RouteConfig>& news)
{
    RouteDifference d;
    d.kept.reserve(std::min(olds.size(), news.size()));
    std::vector<const RouteConfig*> oldRest, newRest;
    auto o = olds.begin();
    auto n = news.begin();
    while (o != olds.end() || n != news.end()) {
        // An exhausted map counts as sorting after the other, so the remaining side drains.
        const int order = o == olds.end() ? 1 : n == news.end() ? -1 : o->first.compare(n->first);
        if (order < 0) {
            oldRest.push_back(&(o++)->second);
        } else if (order > 0) {
            newRest.push_back(&(n++)->second);
        } else {
            // The same name with different values is not paired here: by identity it may still
            // prove kept, or changed.
            if (sameValues(o->second, n->second)) {
                d.kept.emplace_back(&o->second, &n->second);
            } else {
                oldRest.push_back(&o->second);
                newRest.push_back(&n->second);
            }
            ++o;
            ++n;
        }
    }
    return byIdentity(std::move(oldRest), std::move(newRest), std::move(d));
}

} // namespace pellard

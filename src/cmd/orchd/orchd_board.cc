// What the status listener shows, read in one snapshot of the store, so
// that the page and the metrics of one rendering belong to one moment.
// The whole cluster, not only this node: any node's listener answers for
// all of it.
#include "orchd_http.h"
#include "rmx.h"

namespace orchd {

namespace {

// Fills B from the snapshot and returns 0, or the code of the first read that fails, which leaves
// B half filled; read_board then discards it. The caller must have set read_at already, because
// membership is judged against it.
int read(orch::Snapshot &s, Board *b) {
    b->generation = s.generation();
    orch::ClusterRec c;
    if (int rc = s.cluster(&c))
        return rc;
    // A cluster without this property is no error: the name just keeps its initial value.
    auto name = c.props.find("Cluster_name");
    if (name != c.props.end())
        b->cluster = name->second.text;
    int32_t timeout = orch::heartbeat_timeout(c);
    std::vector<orch::NodeRec> nodes;
    if (int rc = s.nodes(&nodes))
        return rc;
    // Looks nodes up without regard to case, as a Nodelist may spell a name differently from the
    // node's own record. The map must not change after the next loop: each group keeps pointers to
    // its elements.
    std::map<std::string, BoardNode, orch::CaseLess> by_name;
    for (const orch::NodeRec &n : nodes) {
        BoardNode bn{n.name, n.id, orch::is_member(n, timeout, b->read_at)};
        by_name[n.name] = bn;
        b->nodes.push_back(bn);
    }
    std::vector<std::string> groups;
    if (int rc = s.groups(&groups))
        return rc;
    for (const std::string &gname : groups) {
        orch::GroupRec g;
        if (int rc = s.group(gname, &g))
            return rc;
        BoardGroup bg;
        bg.name = g.name;
        std::vector<const BoardNode *> list;
        auto nl = g.props.find("Nodelist");
        // A name with no node record is skipped in list, nodelist and states alike, so the three
        // stay parallel. With a Nodelist of a, x, b and no node x, each gets two entries, and
        // index 1 means b in all of them.
        if (nl != g.props.end())
            for (const std::string &n : nl->second.items) {
                auto it = by_name.find(n);
                if (it == by_name.end())
                    continue;
                list.push_back(&it->second);
                bg.nodelist.push_back(it->second.name);
                orch::StateRec st;
                if (int rc = s.group_state(gname, it->second.id, &st))
                    return rc;
                bg.states.push_back(st);
            }
        if (int rc = s.placement(gname, &bg.placement))
            return rc;
        if (int rc = s.owner(gname, &bg.owner))
            return rc;
        for (const std::string &rname : g.resources) {
            orch::ResourceRec r;
            if (int rc = s.resource(rname, &r))
                return rc;
            BoardResource br;
            br.name = r.name;
            br.type = r.type;
            if (int rc = s.counters(rname, &br.counters))
                return rc;
            if (int rc = s.probe_history(rname, &br.probes))
                return rc;
            // Walks the same list as the states above, so cell i of every resource belongs to
            // nodelist[i].
            for (const BoardNode *n : list) {
                BoardCell cell;
                cell.node = n->name;
                if (int rc = s.resource_state(rname, n->id, &cell.state))
                    return rc;
                if (int rc = s.resource_status(rname, n->id, &cell.status))
                    return rc;
                br.cells.push_back(std::move(cell));
            }
            bg.resources.push_back(std::move(br));
        }
        // The limit applies to each group separately, so a busy group cannot crowd out the events
        // of a quiet one.
        orch::EventQuery q;
        q.group = gname;
        q.limit = kBoardEvents;
        if (int rc = s.events(q, &bg.events))
            return rc;
        b->groups.push_back(std::move(bg));
    }
    return 0;
}

}  // namespace

void read_board(orch::Store &store, Board *out) {
    Board b;
    // Taken once, before the snapshot, so that every node's heartbeat is measured against the same
    // moment.
    b.read_at = orch::now();
    b.read_ns = orch::now_ns();
    std::unique_ptr<orch::Snapshot> s;
    int rc = store.snapshot(&s);
    if (rc == 0)
        rc = read(*s, &b);
    if (rc) {
        // Starts from an empty board, so that nothing read before the failure is shown as if it
        // were complete; only the time and the reason are carried over.
        Board failed;
        failed.read_at = b.read_at;
        failed.error = std::string("cannot read the cluster store: ") + rmx_strerror(rc);
        const char *why = orch::store_error();
        if (why[0]) {
            failed.error += " (";
            failed.error += why;
            failed.error += ")";
        }
        *out = std::move(failed);
        return;
    }
    b.ok = true;
    *out = std::move(b);
}

}  // namespace orchd

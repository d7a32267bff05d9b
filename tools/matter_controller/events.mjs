// The events of the node commissioned before (same storage), reached by
// CASE.
//
//   node events.mjs --storage DIR [--interface IF] [--phase read|acl|wifi] [--timeout S]
//
// read: prints "StartUp: N" and "BootReason: N", the highest event number
//   of each the node reports.
// acl: the same, then subscribes to Access Control's entry changes (an
//   urgent path), writes the fabric's ACL with one more entry and prints
//   "AccessControlEntryChanged: added N" once the subscription reports it
//   (N its subject), then writes the ACL back as it was.
// Exit 1 for anything that fails.
import { oneOf, readArgs, wholeNumbers } from "./args.mjs";
import { controllerOptions, createController, fail, loadStack, reachHint, requireController, runController } from "./stack.mjs";

const usage = `usage: events.mjs --storage DIR [--interface IF] [--phase read|acl|wifi] [--timeout S]
       events.mjs --help
`;
const opts = readArgs(usage, {
    ...controllerOptions,
    phase: { type: "string", default: "read" },
}, o => {
    if (!o.storage) return "--storage is needed";
    return oneOf(o, "phase", ["read", "acl", "wifi"]) ?? wholeNumbers(o, ["timeout"]);
});

requireController(opts);
const stack = await loadStack(opts);
const { Seconds } = stack;
const { Read, Subscribe, Write } = await import("@matter/main/protocol");
const { AccessControl } = await import("@matter/main/clusters/access-control");

const controller = await createController(stack);

const kBasicInformation = 0x28;
const kGeneralDiagnostics = 0x33;
const kAccessControl = 0x1f;
const kWiFiDiagnostics = 0x36;
const kAddedSubject = 0x4242n;
// The cluster's values: ChangeType Added, privilege Operate, auth mode CASE.
const kAdded = 1;
const kOperate = 3;
const kCase = 2;

async function readEvents(peer) {
    const highest = new Map();
    const request = Read({
        events: [
            { endpointId: 0, clusterId: kBasicInformation, eventId: 0 },
            { endpointId: 0, clusterId: kGeneralDiagnostics, eventId: 3 },
        ],
    });
    for await (const chunk of peer.interaction.read(request)) {
        for await (const entry of chunk) {
            if (entry.kind !== "event-value") continue;
            const name = entry.path.clusterId === kBasicInformation ? "StartUp" : "BootReason";
            const number = BigInt(entry.number);
            if (!highest.has(name) || highest.get(name) < number) highest.set(name, number);
        }
    }
    for (const name of ["StartUp", "BootReason"]) {
        if (!highest.has(name)) throw new Error(`no ${name} event`);
        console.log(`${name}: ${highest.get(name)}`);
    }
}

async function readWiFiEvents(peer) {
    const events = [];
    for await (const chunk of peer.interaction.read(Read({ events: [{ endpointId: 0, clusterId: kWiFiDiagnostics }] }))) {
        for await (const entry of chunk) {
            if (entry.kind === "event-value") events.push(entry);
        }
    }
    events.sort((a, b) => (BigInt(a.number) < BigInt(b.number) ? -1 : 1));
    for (const e of events) {
        const v = e.value ?? {};
        switch (Number(e.path.eventId)) {
            case 0: console.log(`Disconnection: reason ${v.reasonCode}`); break;
            case 1: console.log(`AssociationFailure: cause ${v.associationFailureCause} status ${v.status}`); break;
            case 2: console.log(`ConnectionStatus: ${v.connectionStatus}`); break;
            default: console.log(`Event ${e.path.eventId}`);
        }
    }
}

async function readAcl(peer) {
    for await (const chunk of peer.interaction.read(Read(Read.Attribute({ endpoint: 0, cluster: AccessControl, attributes: ["acl"] })))) {
        for await (const entry of chunk) {
            if (entry.kind === "attr-value") return entry.value;
        }
    }
    throw new Error("no ACL in the report");
}

async function writeAcl(peer, value) {
    const statuses = await peer.interaction.write(
        Write({ chunkLists: false }, Write.Attribute({ endpoint: 0, cluster: AccessControl, attributes: ["acl"], value })),
    );
    for (const s of statuses ?? []) {
        if (s.status !== 0) throw new Error(`ACL write: status ${s.status}`);
    }
}

async function aclChangeReported(peer) {
    let resolveAdded;
    const added = new Promise(resolve => (resolveAdded = resolve));
    const request = Subscribe({
        keepSubscriptions: true,
        minIntervalFloor: Seconds(0),
        maxIntervalCeiling: Seconds(30),
        events: [{ endpointId: 0, clusterId: kAccessControl, eventId: 0, isUrgent: true }],
    });
    request.updated = async data => {
        for await (const chunk of data) {
            for await (const entry of chunk) {
                if (process.env.K37_EVENTS_DEBUG) console.log(`Report entry ${entry.kind}`);
                if (entry.kind !== "event-value") continue;
                const v = entry.value;
                const subjects = (v?.latestValue?.subjects ?? []).map(s => BigInt(s));
                console.log(`Reported event ${entry.number}: change ${v?.changeType}, subjects ${subjects.join(" ")}`);
                if (Number(v?.changeType) === kAdded && subjects.includes(kAddedSubject)) resolveAdded(subjects);
            }
        }
    };
    const subscription = await peer.interaction.subscribe(request);
    const acl = await readAcl(peer);
    const extra = { privilege: kOperate, authMode: kCase, subjects: [kAddedSubject], targets: null, fabricIndex: acl[0].fabricIndex };
    await writeAcl(peer, [...acl, extra]);
    await added;
    console.log(`AccessControlEntryChanged: added ${kAddedSubject}`);
    await writeAcl(peer, acl);
    await subscription.close?.();
}

await runController(controller, opts.timeout, async () => {
    const peer = [...controller.peers].find(p => p.peerAddress !== undefined);
    if (peer === undefined) fail(1, "no commissioned node in the storage");
    if (opts.phase === "wifi") return readWiFiEvents(peer);
    await readEvents(peer);
    if (opts.phase === "acl") await aclChangeReported(peer);
}, reachHint(opts));

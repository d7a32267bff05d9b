// Groups on the node commissioned before (same storage as commission.mjs),
// reached by CASE:
//
//   node groups.mjs --storage DIR --phase setup|check [--group N] [--key-set N]
//        [--epoch-key HEX] [--interface IF] [--timeout S]
//
// setup: KeySetWrite of the key set with the epoch key, the group key map
//   entry for the group, an Operate access entry for the group, AddGroup of
//   endpoint 1 and StoreScene 1 in the group; prints "RootPublicKey: HEX",
//   "FabricId: N", "NodeId: N" and "FabricIndex: N" for a sender of group
//   messages.
// check: prints "OnOff: ..." and what the unfiltered reads show of every
//   fabric: "GroupTable: F:G ...", "GroupKeyMap: F:G:S ...",
//   "SceneCount: F:N ..." (F the fabric index, G the group, S the key set).
// Exit 1 for anything that fails.
import { oneOf, readArgs, wholeNumbers } from "./args.mjs";
import { controllerOptions, createController, fail, loadStack, reachHint, requireController, runController } from "./stack.mjs";

const usage = `usage: groups.mjs --storage DIR --phase setup --epoch-key HEX [--group N] [--key-set N]
           [--interface IF] [--timeout S]
       groups.mjs --storage DIR --phase check [--group N] [--interface IF] [--timeout S]
       groups.mjs --help
`;
const opts = readArgs(usage, {
    ...controllerOptions,
    phase: { type: "string" },
    group: { type: "string", default: "257" },
    "key-set": { type: "string", default: "417" },
    "epoch-key": { type: "string" },
}, o => {
    if (!o.storage) return "--storage is needed";
    if (!o.phase) return "--phase is needed";
    if (o.phase === "setup" && !/^[0-9a-fA-F]{32}$/.test(o["epoch-key"] ?? "")) return "--epoch-key takes 16 bytes in hex";
    return oneOf(o, "phase", ["setup", "check"]) ?? wholeNumbers(o, ["group", "key-set", "timeout"]);
});

requireController(opts);
const stack = await loadStack(opts);
const { Read, Invoke, Write } = await import("@matter/main/protocol");
const { AccessControl } = await import("@matter/main/clusters/access-control");
const { GroupKeyManagement } = await import("@matter/main/clusters/group-key-management");
const { Groups } = await import("@matter/main/clusters/groups");
const { OnOff } = await import("@matter/main/clusters/on-off");
const { OperationalCredentials } = await import("@matter/main/clusters/operational-credentials");
const { ScenesManagement } = await import("@matter/main/clusters/scenes-management");
const controller = await createController(stack);

const group = Number(opts.group);
const keySet = Number(opts["key-set"]);
// The cluster's values: privilege Operate, auth mode Group; policy TrustFirst.
const kOperate = 3;
const kGroupAuth = 3;
const kTrustFirst = 0;

async function read(peer, endpoint, cluster, attribute, fabricFilter = true) {
    const request = Read({ fabricFilter }, Read.Attribute({ endpoint, cluster, attributes: [attribute] }));
    for await (const data of peer.interaction.read(request)) {
        for await (const entry of data) {
            if (entry.kind === "attr-value") return entry.value;
        }
    }
    throw new Error(`no ${attribute} in the report`);
}

async function write(peer, cluster, attribute, value) {
    const statuses = await peer.interaction.write(
        Write({ chunkLists: false }, Write.Attribute({ endpoint: 0, cluster, attributes: [attribute], value })),
    );
    for (const s of statuses ?? []) {
        if (s.status !== 0) throw new Error(`${attribute} write: status ${s.status}`);
    }
}

// The command's response, or throws on a failing status (of the command or
// in its response).
async function invoke(peer, endpoint, cluster, command, fields) {
    for await (const data of peer.interaction.invoke(Invoke({ commands: [{ endpoint, cluster, command, fields }] }))) {
        for (const entry of data) {
            if (entry.kind === "cmd-status" && entry.status !== 0) throw new Error(`${command}: status ${entry.status}`);
            if (entry.kind === "cmd-response") {
                if (entry.data?.status !== undefined && entry.data.status !== 0) {
                    throw new Error(`${command}: response status ${entry.data.status}`);
                }
                return entry.data;
            }
        }
    }
    return undefined;
}

async function setup(peer) {
    const fabricIndex = await read(peer, 0, OperationalCredentials, "currentFabricIndex");
    const fabrics = await read(peer, 0, OperationalCredentials, "fabrics");
    const own = fabrics.find(f => f.fabricIndex === fabricIndex);
    if (own === undefined) throw new Error("the node lists no fabric of ours");
    await invoke(peer, 0, GroupKeyManagement, "keySetWrite", {
        groupKeySet: {
            groupKeySetId: keySet,
            groupKeySecurityPolicy: kTrustFirst,
            epochKey0: Buffer.from(opts["epoch-key"], "hex"),
            // Unix microseconds; the stack converts them.
            epochStartTime0: BigInt(Date.now()) * 1000n,
            epochKey1: null,
            epochStartTime1: null,
            epochKey2: null,
            epochStartTime2: null,
        },
    });
    await write(peer, GroupKeyManagement, "groupKeyMap", [{ groupId: group, groupKeySetId: keySet, fabricIndex }]);
    const acl = await read(peer, 0, AccessControl, "acl");
    await write(peer, AccessControl, "acl", [
        ...acl,
        { privilege: kOperate, authMode: kGroupAuth, subjects: [group], targets: null, fabricIndex },
    ]);
    await invoke(peer, 1, Groups, "addGroup", { groupId: group, groupName: "" });
    await invoke(peer, 1, ScenesManagement, "storeScene", { groupId: group, sceneId: 1 });
    console.log(`RootPublicKey: ${Buffer.from(own.rootPublicKey).toString("hex")}`);
    console.log(`FabricId: ${BigInt(own.fabricId)}`);
    console.log(`NodeId: ${BigInt(own.nodeId)}`);
    console.log(`FabricIndex: ${fabricIndex}`);
}

async function check(peer) {
    console.log(`OnOff: ${await read(peer, 1, OnOff, "onOff")}`);
    const table = await read(peer, 0, GroupKeyManagement, "groupTable", false);
    console.log(`GroupTable: ${table.map(g => `${g.fabricIndex}:${g.groupId}`).join(" ")}`);
    const map = await read(peer, 0, GroupKeyManagement, "groupKeyMap", false);
    console.log(`GroupKeyMap: ${map.map(m => `${m.fabricIndex}:${m.groupId}:${m.groupKeySetId}`).join(" ")}`);
    const scenes = await read(peer, 1, ScenesManagement, "fabricSceneInfo", false);
    console.log(`SceneCount: ${scenes.map(s => `${s.fabricIndex}:${s.sceneCount}`).join(" ")}`);
}

await runController(controller, opts.timeout, async () => {
    const peer = [...controller.peers].find(p => p.peerAddress !== undefined);
    if (peer === undefined) fail(1, "no commissioned node in the storage");
    await (opts.phase === "setup" ? setup(peer) : check(peer));
}, reachHint(opts));

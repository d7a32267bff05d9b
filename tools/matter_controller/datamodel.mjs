// The data model of the node commissioned before (same storage), reached by
// CASE, as a controller reads and writes it:
//
//   node datamodel.mjs --storage DIR [--interface IF] --phase read-all|write|check [--timeout S]
//
// read-all: reads every attribute of every endpoint by one wildcard path;
//   prints "Paths: N", "Failed: E/0xC/0xA status S" for each path answered
//   with a status, "Failures: M", then "WiFi: ..." with the Wi-Fi Network
//   Diagnostics values.
// write: writes Basic Information's Location "DE", a Binding (a group and a
//   node's endpoint), User Label's list (two labels) and ActiveLocale
//   "de-DE", printing "Wrote NAME" for each; then ActiveLocale "xx-XX",
//   printing "Refused ActiveLocale: status S" and "ActiveLocale: ..." as it
//   reads after.
// check: prints "Location: ...", "Binding: ...", "UserLabel: ..." and
//   "ActiveLocale: ...", as they read.
// Exit 1 for anything that fails.
import { oneOf, readArgs, wholeNumbers } from "./args.mjs";
import { controllerOptions, createController, fail, loadStack, reachHint, requireController, runController } from "./stack.mjs";

const usage = `usage: datamodel.mjs --storage DIR --phase read-all|write|check [--interface IF] [--timeout S]
       datamodel.mjs --help
`;
const opts = readArgs(usage, {
    ...controllerOptions,
    phase: { type: "string" },
}, o => {
    if (!o.storage) return "--storage is needed";
    if (!o.phase) return "--phase is needed";
    return oneOf(o, "phase", ["read-all", "write", "check"]) ?? wholeNumbers(o, ["timeout"]);
});

requireController(opts);
const stack = await loadStack(opts);
const { Read, Write } = await import("@matter/main/protocol");
const { BasicInformation } = await import("@matter/main/clusters/basic-information");
const { Binding } = await import("@matter/main/clusters/binding");
const { UserLabel } = await import("@matter/main/clusters/user-label");
const { LocalizationConfiguration } = await import("@matter/main/clusters/localization-configuration");
const { OperationalCredentials } = await import("@matter/main/clusters/operational-credentials");
const controller = await createController(stack);

const kWiFiNetworkDiagnostics = 0x36;
const hex = n => `0x${n.toString(16)}`;
// Bytes in hexadecimal, big numbers as their digits.
const plain = v => (v instanceof Uint8Array ? Buffer.from(v).toString("hex") : typeof v === "bigint" ? v.toString() : v);

// Every value the node has, whatever the controller's cache knows.
const fresh = request => ({ ...request, includeKnownVersions: true });

async function readAll(peer) {
    let paths = 0;
    let failures = 0;
    const wifi = {};
    for await (const chunk of peer.interaction.read(fresh(Read({ attributes: [{}] })))) {
        for await (const entry of chunk) {
            const { endpointId, clusterId, attributeId } = entry.path;
            if (entry.kind === "attr-status") {
                paths++;
                failures++;
                console.log(`Failed: ${endpointId}/${hex(clusterId)}/${hex(attributeId)} status ${entry.status}`);
            } else if (entry.kind === "attr-value") {
                paths++;
                if (clusterId === kWiFiNetworkDiagnostics && attributeId <= 0x0c) wifi[hex(attributeId)] = plain(entry.value);
            }
        }
    }
    console.log(`Paths: ${paths}`);
    console.log(`Failures: ${failures}`);
    console.log(`WiFi: ${JSON.stringify(wifi)}`);
}

async function read(peer, cluster, attribute) {
    for await (const chunk of peer.interaction.read(fresh(Read(Read.Attribute({ endpoint: 0, cluster, attributes: [attribute] }))))) {
        for await (const entry of chunk) {
            if (entry.kind === "attr-value") return entry.value;
            if (entry.kind === "attr-status") throw new Error(`${attribute}: status ${entry.status}`);
        }
    }
    throw new Error(`no ${attribute} in the report`);
}

// The write's one status (0: taken).
async function write(peer, cluster, attribute, value) {
    const statuses = await peer.interaction.write(Write(Write.Attribute({ endpoint: 0, cluster, attributes: [attribute], value })));
    for (const s of statuses ?? []) {
        if (s.status !== 0) return s.status;
    }
    return 0;
}

async function writeAll(peer) {
    const fabricIndex = await read(peer, OperationalCredentials, "currentFabricIndex");
    const writes = [
        ["Location", BasicInformation, "location", "DE"],
        ["Binding", Binding, "binding", [{ group: 0x0101, fabricIndex }, { node: 0x1122n, endpoint: 1, cluster: 6, fabricIndex }]],
        ["UserLabel", UserLabel, "labelList", [{ label: "room", value: "hall" }, { label: "floor", value: "2" }]],
        ["ActiveLocale", LocalizationConfiguration, "activeLocale", "de-DE"],
    ];
    for (const [name, cluster, attribute, value] of writes) {
        const status = await write(peer, cluster, attribute, value);
        if (status !== 0) throw new Error(`${name}: status ${status}`);
        console.log(`Wrote ${name}`);
    }
    console.log(`Refused ActiveLocale: status ${await write(peer, LocalizationConfiguration, "activeLocale", "xx-XX")}`);
    console.log(`ActiveLocale: ${await read(peer, LocalizationConfiguration, "activeLocale")}`);
}

async function check(peer) {
    console.log(`Location: ${await read(peer, BasicInformation, "location")}`);
    const bindings = await read(peer, Binding, "binding");
    console.log(`Binding: ${bindings.map(b => (b.group !== undefined ? `group ${b.group}` : `node ${b.node} endpoint ${b.endpoint} cluster ${b.cluster}`)).join(", ")}`);
    const labels = await read(peer, UserLabel, "labelList");
    console.log(`UserLabel: ${labels.map(l => `${l.label}=${l.value}`).join(", ")}`);
    console.log(`ActiveLocale: ${await read(peer, LocalizationConfiguration, "activeLocale")}`);
}

await runController(controller, opts.timeout, async () => {
    const peer = [...controller.peers].find(p => p.peerAddress !== undefined);
    if (peer === undefined) fail(1, "no commissioned node in the storage");
    if (opts.phase === "read-all") await readAll(peer);
    else if (opts.phase === "write") await writeAll(peer);
    else await check(peer);
}, reachHint(opts));

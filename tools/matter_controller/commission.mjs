// A Matter controller node that commissions the device into a fabric of its
// own and, in a later run from the same storage, reconnects to it by CASE.
//
//   node commission.mjs (--code CODE [--address ADDR%IF] | --address ADDR%IF (--setup-file FILE | --passcode N))
//        [--port 5540] --storage DIR [--interface IF] [--phase commission|reconnect] [--mode check|bench]
//        [--timeout S] [--pase-timeout S] [--close-sessions]
//
// commission: the node by its pairing code (a QR code payload "MT:..." or
//   the manual pairing code's digits), found by its commissionable
//   advertisement on the network (its discriminator in the code), or at its
//   known address; PASE, attestation (every finding of
//   level error refused), CSR, AddNOC, CASE, CommissioningComplete, with the
//   subscription on; then prints "OnOff: ..." after reading it, after On and
//   after Toggle, and "Reported: ..." for each change the subscription
//   brings. bench: prints "commission_ms: N" (from start to commissioned).
// reconnect: the node commissioned before (same storage), reached by CASE:
//   prints "OnOff: ...". With --close-sessions it then ends its sessions as
//   a peer that closes them does (CloseSession) and prints "Sessions closed";
//   without, it leaves them as the stack's own shutdown does.
// Exit 3 when commissioning fails, 2 (the usage on standard error) for a
// command line it does not take, 1 for anything else.
import { oneOf, readArgs, wholeNumbers } from "./args.mjs";
import {
    commissionNode, controllerOptions, createController, fail, loadStack, reachHint, readTarget, requireController,
    runController, targetProblem,
} from "./stack.mjs";

const usage = `usage: commission.mjs --code CODE [--address ADDR%IF [--port 5540]] --storage DIR [--interface IF]
           [--phase commission] [--mode check|bench] [--timeout S] [--pase-timeout S]
       commission.mjs --address ADDR%IF [--port 5540] (--setup-file FILE | --passcode N)
           --storage DIR [--interface IF] [--phase commission] [--mode check|bench]
           [--timeout S] [--pase-timeout S]
       commission.mjs --phase reconnect --storage DIR [--interface IF] [--timeout S] [--close-sessions]
       commission.mjs --help
`;
const opts = readArgs(usage, {
    ...controllerOptions,
    phase: { type: "string", default: "commission" },
    mode: { type: "string", default: "check" },
    timeout: { type: "string", default: "120" },
    "pase-timeout": { type: "string", default: "30" },
    "close-sessions": { type: "boolean", default: false },
}, o => {
    if (!o.storage) return "--storage is needed";
    return oneOf(o, "phase", ["commission", "reconnect"]) ?? (o.phase === "commission" ? targetProblem(o) : undefined) ??
        oneOf(o, "mode", ["check", "bench"]) ?? wholeNumbers(o, ["port", "passcode", "timeout", "pase-timeout"]);
});

if (opts.phase === "reconnect") requireController(opts);
const stack = await loadStack(opts);
// Before the controller starts: a setup file that cannot be read, or a code
// that does not decode, is no failed commissioning.
const target = opts.phase === "commission" ? await readTarget(opts) : undefined;
const { Seconds } = stack;
const { Read, Invoke } = await import("@matter/main/protocol");
const { OnOff } = await import("@matter/main/clusters/on-off");

const controller = await createController(stack);

// Without a DCL the validator still checks the nonce, the DAC's signature,
// the vendor ids and the CD; any finding of level error stops commissioning.
function refuseErrors(findings) {
    for (const f of findings) console.log(`Attestation finding: ${f.level} ${f.type}: ${f.message}`);
    const errors = findings.filter(f => f.level === "error");
    return errors.length === 0 ? true : `attestation refused: ${errors.map(f => f.type).join(", ")}`;
}

async function readOnOff(peer) {
    for await (const data of peer.interaction.read(Read(Read.Attribute({ endpoint: 1, cluster: OnOff, attributes: ["onOff"] })))) {
        for await (const entry of data) {
            if (entry.kind === "attr-value") return entry.value;
        }
    }
    throw new Error("no OnOff in the report");
}

async function invoke(peer, command) {
    for await (const data of peer.interaction.invoke(Invoke({ commands: [{ endpoint: 1, cluster: OnOff, command }] }))) {
        for (const entry of data) {
            if (entry.kind === "cmd-status" && entry.status !== 0) throw new Error(`${command}: status ${entry.status}`);
        }
    }
}

// Resolves once the subscription has reported `value`.
function reported(peer, value) {
    const onOff = () => peer.endpoints.for(1).stateOf("onOff").onOff;
    return new Promise(resolve => {
        const check = () => {
            try {
                if (onOff() === value) {
                    console.log(`Reported: ${value}`);
                    resolve();
                    return;
                }
            } catch {
                // the endpoint is not known yet
            }
            setTimeout(check, 20);
        };
        check();
    });
}

await runController(controller, opts.timeout, async () => {
    if (opts.phase === "commission") {
        const started = performance.now();
        const peer = await commissionNode(controller, opts, target, {
            autoSubscribe: true,
            onAttestationFailure: refuseErrors,
            timeout: Seconds(Number(opts["pase-timeout"])),
        });
        if (opts.mode === "bench") {
            console.log(`commission_ms: ${(performance.now() - started).toFixed(1)}`);
        } else {
            console.log(`OnOff: ${await readOnOff(peer)}`);
            await reported(peer, false);
            for (const [command, value] of [["on", true], ["toggle", false]]) {
                await invoke(peer, command);
                console.log(`OnOff: ${await readOnOff(peer)}`);
                await reported(peer, value);
            }
        }
    } else {
        const peer = [...controller.peers].find(p => p.peerAddress !== undefined);
        if (peer === undefined) fail(1, "no commissioned node in the storage");
        console.log(`OnOff: ${await readOnOff(peer)}`);
        if (opts["close-sessions"]) {
            // A session still working on an exchange (the subscription's)
            // ends, with its CloseSession, once that exchange ends.
            const { SessionManager } = await import("@matter/main/protocol");
            const sessions = [...controller.env.get(SessionManager).sessions];
            await Promise.all(sessions.map(session => session.initiateClose()));
            const until = Date.now() + 10_000;
            while (sessions.some(session => !session.isClosed)) {
                if (Date.now() > until) throw new Error("the sessions did not close");
                await new Promise(resolve => setTimeout(resolve, 20));
            }
            console.log("Sessions closed");
        }
    }
}, reachHint(opts));

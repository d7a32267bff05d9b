// A controller node that is a software update provider too: it commissions
// the device into its own fabric, serves on its endpoint 1 an image one
// version above the one the node reports, and announces itself to the node;
// the node then queries it, downloads the image by BDX and asks to apply it.
//
//   node ota_provider.mjs (--code CODE | --address ADDR%IF [--port 5540] (--setup-file FILE | --passcode N))
//        --storage DIR [--interface IF] [--size BYTES] [--stop-after BYTES] [--timeout S]
//
// Prints "Commissioned", "Announced provider N", "QueryImage: vendor V
// product P version N", "Served: image of B bytes, version N" and, once the
// node asked, "ApplyUpdateRequest: version N". --stop-after: the first
// transfer ends with the provider's failure once that many bytes went out
// ("Stopped after B bytes"); once the node's UpdateState is Idle again
// ("UpdateState: 1") the provider announces itself once more and the second
// transfer goes through. Exit 3 when commissioning fails, 2 (the usage on
// standard error) for a command line it does not take, 1 for anything
// else.
import { createHash } from "node:crypto";
import { readArgs, wholeNumbers } from "./args.mjs";
import {
    commissionNode, controllerOptions, createController, loadStack, reachHint, readTarget, runController, targetProblem,
} from "./stack.mjs";

const usage = `usage: ota_provider.mjs --code CODE --storage DIR [--interface IF] [--size BYTES] [--stop-after BYTES]
           [--timeout S]
       ota_provider.mjs --address ADDR%IF [--port 5540] (--setup-file FILE | --passcode N)
           --storage DIR [--interface IF] [--size BYTES] [--stop-after BYTES] [--timeout S]
       ota_provider.mjs --help
`;
const opts = readArgs(usage, {
    ...controllerOptions,
    timeout: { type: "string", default: "120" },
    size: { type: "string", default: "6000" },
    "stop-after": { type: "string" },
}, o => {
    if (!o.storage) return "--storage is needed";
    return targetProblem(o) ?? wholeNumbers(o, ["port", "passcode", "timeout", "size", "stop-after"]);
});

const stack = await loadStack(opts);
// Before the controller starts: a setup file that cannot be read, or a code
// that does not decode, is no failed commissioning.
const target = await readTarget(opts);
const { Seconds } = stack;
const { BdxError, FabricAuthority, Invoke, PersistedFileDesignator, Read } = await import("@matter/main/protocol");
const { BdxStatusCode } = await import("@matter/main/types");
const { OtaProviderEndpoint } = await import("@matter/main/endpoints/ota-provider");
const { OtaSoftwareUpdateProviderServer } = await import("@matter/main/behaviors/ota-software-update-provider");
const { OtaSoftwareUpdateRequestor } = await import("@matter/main/clusters/ota-software-update-requestor");

const kProviderEndpoint = 1;
const kImageName = "k37image";
const kIdle = 1; // UpdateState

// Minimal TLV of the image header: an anonymous structure of context-tagged
// unsigned integers, a UTF-8 string and a byte string.
function tlvUint(tag, value, bytes) {
    const control = { 1: 0x24, 2: 0x25, 4: 0x26, 8: 0x27 }[bytes];
    const out = Buffer.alloc(2 + bytes);
    out[0] = control;
    out[1] = tag;
    if (bytes === 8) out.writeBigUInt64LE(BigInt(value), 2);
    else out.writeUIntLE(value, 2, bytes);
    return out;
}
function tlvOctets(control, tag, data) {
    return Buffer.concat([Buffer.from([control, tag, data.length]), data]);
}

// An image file: magic, total size, header size, the TLV header (vendor,
// product, version, version string, payload size, SHA-256 of the payload)
// and the payload.
function imageFile(vendor, product, version, payloadSize) {
    const payload = Buffer.alloc(payloadSize);
    for (let i = 0; i < payloadSize; i++) payload[i] = (i * 7 + 3) & 0xff;
    const header = Buffer.concat([
        Buffer.from([0x15]),
        tlvUint(0, vendor, 2),
        tlvUint(1, product, 2),
        tlvUint(2, version, 4),
        tlvOctets(0x2c, 3, Buffer.from(`${version}.0`)),
        tlvUint(4, payloadSize, 8),
        tlvUint(8, 1, 1),
        tlvOctets(0x30, 9, createHash("sha256").update(payload).digest()),
        Buffer.from([0x18]),
    ]);
    const prefix = Buffer.alloc(16);
    prefix.writeUInt32LE(0x1beef11e, 0);
    prefix.writeBigUInt64LE(BigInt(16 + header.length + payload.length), 4);
    prefix.writeUInt32LE(header.length, 12);
    return Buffer.concat([prefix, header, payload]);
}

let applied;
const appliedSeen = new Promise(resolve => (applied = resolve));
let stopping = opts["stop-after"] === undefined ? undefined : Number(opts["stop-after"]);
let stopped;
const stoppedSeen = new Promise(resolve => (stopped = resolve));

// The image's bytes up to `bytes`, then a source that fails: the transfer
// ends there with the provider's StatusReport.
function failingAfter(blob, bytes) {
    return {
        size: blob.size,
        slice: (from, to) => failingAfter(blob.slice(from, to), bytes - (from ?? 0)),
        stream() {
            const reader = blob.stream().getReader();
            let sent = 0;
            return new ReadableStream({
                async pull(out) {
                    if (sent >= bytes) {
                        console.log(`Stopped after ${sent} bytes`);
                        stopped();
                        out.error(new BdxError("the image source went away", BdxStatusCode.TransferFailedUnknownError));
                        return;
                    }
                    const { done, value } = await reader.read();
                    if (done) return out.close();
                    const part = value.subarray(0, bytes - sent);
                    sent += part.length;
                    out.enqueue(part);
                },
            });
        },
    };
}

// The image from the node's own query, no consent asked: a test provider.
// With --stop-after, its first transfer fails part way.
class TestProvider extends OtaSoftwareUpdateProviderServer {
    async checkUpdateAvailable(request) {
        const { vendorId, productId, softwareVersion } = request;
        console.log(`QueryImage: vendor ${vendorId} product ${productId} version ${softwareVersion}`);
        const version = softwareVersion + 1;
        const image = imageFile(vendorId, productId, version, Number(opts.size));
        const file = new PersistedFileDesignator(kImageName, this.updateStorage);
        await file.writeFromStream(new Blob([image]).stream());
        console.log(`Served: image of ${image.length} bytes, version ${version}`);
        if (stopping !== undefined) this.#failNextTransfer(stopping);
        stopping = undefined;
        return { newSoftwareVersion: version, newSoftwareVersionString: `${version}.0`, fileDesignator: file, consentRequired: false };
    }

    #failNextTransfer(bytes) {
        const driver = this.updateStorage.blobDriver;
        const openBlob = driver.openBlob;
        driver.openBlob = async (contexts, name) => {
            driver.openBlob = openBlob;
            return failingAfter(await openBlob.call(driver, contexts, name), bytes);
        };
    }

    async applyUpdateRequest(request) {
        const answer = await super.applyUpdateRequest(request);
        console.log(`ApplyUpdateRequest: version ${request.newVersion}`);
        applied();
        return answer;
    }
}

// Every update served is one the user agreed to.
class ConsentingUpdates extends stack.SoftwareUpdateManager {
    hasConsent() {
        return true;
    }
}

const controller = await createController(stack);
await controller.add(OtaProviderEndpoint.with(TestProvider, ConsentingUpdates), { id: "ota-provider", number: kProviderEndpoint });

async function readUpdateState(peer) {
    const request = Read(Read.Attribute({ endpoint: 0, cluster: OtaSoftwareUpdateRequestor, attributes: ["updateState"] }));
    for await (const data of peer.interaction.read(request)) {
        for await (const entry of data) {
            if (entry.kind === "attr-value") return entry.value;
        }
    }
    throw new Error("no UpdateState in the report");
}

await runController(controller, opts.timeout, async () => {
    // No subscription: the node keeps few, and this one reads what it needs.
    const peer = await commissionNode(controller, opts, target, { timeout: Seconds(30), autoSubscribe: false });

    const own = (await controller.env.load(FabricAuthority)).fabrics[0];
    const announce = async () => {
        const command = Invoke({
            commands: [{
                endpoint: 0,
                cluster: OtaSoftwareUpdateRequestor,
                command: "announceOtaProvider",
                fields: { providerNodeId: own.nodeId, vendorId: own.rootVendorId, announcementReason: 0, endpoint: kProviderEndpoint },
            }],
        });
        for await (const data of peer.interaction.invoke(command)) {
            for (const entry of data) {
                if (entry.kind === "cmd-status" && entry.status !== 0) throw new Error(`AnnounceOTAProvider: status ${entry.status}`);
            }
        }
        console.log(`Announced provider ${BigInt(own.nodeId)}`);
    };

    if (stopping !== undefined) {
        // The failed transfer first: the node back at Idle, then a new offer.
        await announce();
        await stoppedSeen;
        for (let state; (state = await readUpdateState(peer)) !== kIdle; ) {
            await new Promise(resolve => setTimeout(resolve, 100));
        }
        console.log(`UpdateState: ${kIdle}`);
    }
    await announce();
    await appliedSeen;
}, reachHint(opts));

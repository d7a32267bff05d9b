// A reference on/off plug-in unit from the controller's own packages, for
// the benchmark's comparison: same port, discriminator and passcode as the
// device, its storage in a directory of its own.
//
//   node onoff_device.mjs --storage DIR --setup-file FILE [--port 5540] [--interface IF]
//
// Prints "ready" once it serves.
import { readFileSync } from "node:fs";
import { parseArgs } from "node:util";

const { values: opts } = parseArgs({
    options: {
        storage: { type: "string" },
        "setup-file": { type: "string" },
        port: { type: "string", default: "5540" },
        interface: { type: "string" },
    },
});
if (!opts.storage || !opts["setup-file"]) {
    console.log("usage: onoff_device.mjs --storage DIR --setup-file FILE");
    process.exit(1);
}
const m = /^passcode=(\d+)\s*$/m.exec(readFileSync(opts["setup-file"], "utf8"));
if (!m) {
    console.log("no passcode in the setup file");
    process.exit(1);
}

// The stack reads its own settings from the command line too: it gets none.
process.argv.length = 2;
const { Environment, ServerNode, VendorId } = await import("@matter/main");
// Storage, the mDNS interface and the log level, before anything starts.
const vars = Environment.default.vars;
vars.set("storage.path", opts.storage);
if (opts.interface) vars.set("mdns.networkInterface", opts.interface);
vars.set("mdns.ipv4", false);
vars.set("log.level", process.env.MATTER_LOG_LEVEL ?? "error");
const { OnOffPlugInUnitDevice } = await import("@matter/main/devices/on-off-plug-in-unit");

const node = await ServerNode.create({
    id: "k37-reference",
    network: { port: Number(opts.port), ipv4: false },
    commissioning: { passcode: Number(m[1]), discriminator: 3840 },
    productDescription: { name: "k37 reference", deviceType: OnOffPlugInUnitDevice.deviceType },
    basicInformation: {
        vendorName: "TEST_VENDOR",
        vendorId: VendorId(0xfff1),
        productName: "TEST_PRODUCT",
        productId: 0x8001,
        serialNumber: "reference",
    },
});
await node.add(OnOffPlugInUnitDevice);
await node.start();
console.log("ready");
process.on("SIGTERM", async () => {
    await node.close().catch(() => {});
    process.exit(0);
});

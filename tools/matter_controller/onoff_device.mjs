// A reference on/off plug-in unit from the controller's own packages, for
// the benchmark's comparison: same port, discriminator and passcode as the
// device, its storage in a directory of its own.
//
//   node onoff_device.mjs --storage DIR --setup-file FILE [--port 5540] [--interface IF]
//
// Prints "ready" once it serves.
import { readArgs, wholeNumbers } from "./args.mjs";
import { loadStack, readPasscode } from "./stack.mjs";

const usage = `usage: onoff_device.mjs --storage DIR --setup-file FILE [--port 5540] [--interface IF]
       onoff_device.mjs --help
`;
const opts = readArgs(usage, {
    storage: { type: "string" },
    "setup-file": { type: "string" },
    port: { type: "string", default: "5540" },
    interface: { type: "string" },
}, o => {
    if (!o.storage) return "--storage is needed";
    if (!o["setup-file"]) return "--setup-file is needed";
    return wholeNumbers(o, ["port"]);
});
const passcode = readPasscode(opts);

const { ServerNode, VendorId } = await loadStack(opts);
const { OnOffPlugInUnitDevice } = await import("@matter/main/devices/on-off-plug-in-unit");

const node = await ServerNode.create({
    id: "k37-reference",
    network: { port: Number(opts.port), ipv4: false },
    commissioning: { passcode, discriminator: 3840 },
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

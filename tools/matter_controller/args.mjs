// The scripts' command lines: --help (-h) prints the usage on standard
// output and exits 0; an unknown option, a stray word or a missing one
// prints what is wrong and the usage on standard error and exits 2. An
// error that ends a script is one line on standard error, exit 1.
import { basename } from "node:path";
import { parseArgs } from "node:util";

const script = basename(process.argv[1] ?? "script");

export function oneLine(error) {
    const text = error?.message ?? String(error);
    const cause = error?.cause ? ` (${error.cause.message ?? error.cause})` : "";
    return `${text}${cause}`.replace(/\s*\n\s*/g, " ");
}

// An error that ends the script, in one line.
export function exitWith(error) {
    process.stderr.write(`${script}: ${oneLine(error)}\n`);
    process.exit(1);
}

// Whatever ends a script unhandled (a package that is missing) says so in
// one line.
process.on("uncaughtException", exitWith);
process.on("unhandledRejection", exitWith);

// The options of `options` (parseArgs' form) from the command line. `check`
// gets the values and returns what is wrong with them, or nothing.
export function readArgs(usage, options, check) {
    const text = usage.endsWith("\n") ? usage : `${usage}\n`;
    let values;
    try {
        ({ values } = parseArgs({
            options: { ...options, help: { type: "boolean", short: "h" } },
            strict: true,
            allowPositionals: false,
        }));
    } catch (error) {
        misuse(text, oneLine(error));
    }
    if (values.help) {
        process.stdout.write(text);
        process.exit(0);
    }
    const problem = check?.(values);
    if (problem) misuse(text, problem);
    return values;
}

// What is wrong with the values of `names` that must be whole numbers
// (those given; defaults included), or nothing.
export function wholeNumbers(values, names) {
    for (const name of names) {
        if (values[name] !== undefined && !/^\d+$/.test(values[name])) return `--${name} takes a whole number, not ${values[name]}`;
    }
    return undefined;
}

// What is wrong when `name`'s value is not one of `choices`, or nothing.
export function oneOf(values, name, choices) {
    if (values[name] === undefined || choices.includes(values[name])) return undefined;
    return `--${name} takes ${choices.join(", ")}, not ${values[name]}`;
}

function misuse(usage, problem) {
    process.stderr.write(`${script}: ${problem}\n${usage}`);
    process.exit(2);
}

// A crowd of idle peers on a relay, on loopback only: each one a WebSocket
// client with its own Ed25519 key that registers, answers the relay's
// challenge and its pings, and otherwise stays silent, as a logged-in user who
// does nothing does (it never offers a link and answers no signal).
//
//   node idle-crowd.mjs URL COUNT [MAX_SECONDS]
//
// Prints "ready N" once N peers are logged in (at least COUNT, or fewer and
// "failed M" when some could not), then holds them until its standard input
// closes, it gets SIGTERM or SIGINT, or MAX_SECONDS (default 900) have passed.
// So it stops by itself when whoever started it goes away.
import { generateKeyPairSync, sign } from "node:crypto";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const WebSocket = require("ws");

const [url, countText, maxText] = process.argv.slice(2);
const count = Number(countText);
const maxSeconds = Number(maxText ?? 900);
if (!url || !/^wss?:\/\/(127\.\d+\.\d+\.\d+|\[::1\]|localhost)(:\d+)?(\/|$)/.test(url) || !(count > 0)) {
  console.error("usage: node idle-crowd.mjs ws://127.0.0.1:PORT COUNT [MAX_SECONDS] (loopback only)");
  process.exit(2);
}

const LOGIN_PREFIX = Buffer.from("tarnwick-relay-login:");
/** Connections being set up at once. */
const WAVE = 200;
const sockets = [];
let ready = 0;
let failed = 0;
let started = 0;
let stopping = false;

function peerKey() {
  const { publicKey, privateKey } = generateKeyPairSync("ed25519");
  const raw = publicKey.export({ format: "der", type: "spki" }).subarray(-32);
  return { peerId: raw.toString("hex"), privateKey };
}

/** The frame's type, read from its start without parsing the rest (peer lists are large). */
function typeOf(data) {
  const head = data.subarray(0, 40).toString("latin1");
  const m = /^\{"type":"([a-z-]+)"/.exec(head);
  return m ? m[1] : "";
}

function report() {
  if (ready + failed === count) console.log(failed === 0 ? `ready ${ready}` : `ready ${ready} failed ${failed}`);
}

function open(index) {
  const { peerId, privateKey } = peerKey();
  const ws = new WebSocket(url, { perMessageDeflate: false, maxPayload: 64 * 1024 * 1024 });
  sockets.push(ws);
  let listed = false;
  const settle = (ok) => {
    if (listed) return;
    listed = true;
    if (ok) ready += 1;
    else failed += 1;
    report();
    next();
  };
  ws.on("open", () => {
    ws.send(
      JSON.stringify({
        type: "register",
        peerId,
        displayName: `idle ${index}`,
        deviceId: `idle-${index}`,
        batches: true,
      }),
    );
  });
  ws.on("message", (data) => {
    const type = typeOf(data);
    if (type === "ping") ws.send('{"type":"pong"}');
    else if (type === "challenge") {
      const { nonce } = JSON.parse(data.toString("utf8"));
      const signature = sign(null, Buffer.concat([LOGIN_PREFIX, Buffer.from(nonce, "hex")]), privateKey);
      ws.send(JSON.stringify({ type: "challenge-response", signature: signature.toString("hex") }));
    } else if (type === "peer-list" || type === "peer-delta") settle(true);
  });
  ws.on("error", () => settle(false));
  ws.on("close", () => settle(false));
}

function next() {
  if (stopping || started >= count) return;
  open(started++);
}

function stop(code) {
  if (stopping) return;
  stopping = true;
  for (const ws of sockets) ws.terminate();
  process.exit(code);
}

for (let i = 0; i < Math.min(WAVE, count); i++) next();
process.stdin.on("end", () => stop(0));
process.stdin.on("close", () => stop(0));
process.stdin.resume();
process.on("SIGTERM", () => stop(0));
process.on("SIGINT", () => stop(0));
setTimeout(() => stop(0), maxSeconds * 1000).unref();

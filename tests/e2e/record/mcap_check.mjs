// An independent reader of a recording: the TypeScript MCAP library
// (@mcap/core, from npm), zstd compiled to WebAssembly and protobufjs, none of
// them sharing code with the recorder. Prints one JSON object:
//   indexed      the summary could be read (McapIndexedReader), or why not
//   channels     per channel: topic, schema, encodings, messages, rate,
//                monotonic log times, sequence gaps, undecodable messages
//   metadata     the metadata records by name
//   logs         the recorder's notes (foxglove.Log messages)
// Every message is read in file order through McapStreamReader with CRC
// checks, so a file without summary (a killed recorder) is read up to its last
// whole record. With --extract TOPIC OUT the `data` of every message of TOPIC
// (foxglove.CompressedVideo) is written to OUT, one after the other.
//
// usage: node mcap_check.mjs FILE [--extract TOPIC OUT]
// NODE_PATH (or a node_modules beside it) must hold the three packages.
import { readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";

const require = createRequire(process.env.TOVAK_NODE_MODULES ? process.env.TOVAK_NODE_MODULES + "/" : import.meta.url);
const { McapIndexedReader, McapStreamReader } = require("@mcap/core");
const zstd = require("@foxglove/wasm-zstd");
const protobuf = require("protobufjs");
require("protobufjs/ext/descriptor");

// The pose of `leaf` in the root frame, by chaining each transform from the
// root down: what a 3-D view draws.
function chain(transforms, leaf) {
  const num = (v) => v || 0;
  const qmul = (a, b) => ({
    w: a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z,
    x: a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
    y: a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
    z: a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w,
  });
  const rotate = (q, v) => {
    const p = qmul(qmul(q, { w: 0, x: num(v.x), y: num(v.y), z: num(v.z) }), { w: q.w, x: -q.x, y: -q.y, z: -q.z });
    return { x: p.x, y: p.y, z: p.z };
  };
  const byChild = new Map(transforms.map((t) => [t.child_frame_id, t]));
  const path = [];
  for (let f = leaf; byChild.has(f); f = byChild.get(f).parent_frame_id) path.unshift(byChild.get(f));
  if (path.length === 0) return null;
  let q = { w: 1, x: 0, y: 0, z: 0 };
  let p = { x: 0, y: 0, z: 0 };
  for (const t of path) {
    const d = rotate(q, t.translation || {});
    p = { x: p.x + d.x, y: p.y + d.y, z: p.z + d.z };
    const r = t.rotation || {};
    q = qmul(q, { w: num(r.w), x: num(r.x), y: num(r.y), z: num(r.z) });
  }
  return { root: path[0].parent_frame_id, ...p };
}

const args = process.argv.slice(2);
const file = args[0];
let extractTopic, extractOut;
const ex = args.indexOf("--extract");
if (ex >= 0) [extractTopic, extractOut] = [args[ex + 1], args[ex + 2]];

await zstd.isLoaded;
const decompressHandlers = { zstd: (buf, size) => zstd.decompress(buf, Number(size)) };
const bytes = new Uint8Array(readFileSync(file));
const out = { file, size: bytes.length, indexed: false, channels: {}, metadata: {}, logs: [], messages: 0 };

// Through the summary.
try {
  const readable = {
    size: async () => BigInt(bytes.length),
    read: async (offset, length) => bytes.subarray(Number(offset), Number(offset + length)),
  };
  const r = await McapIndexedReader.Initialize({ readable, decompressHandlers });
  out.indexed = true;
  out.summary = {
    channels: r.channelsById.size,
    schemas: r.schemasById.size,
    chunks: r.chunkIndexes.length,
    messageCount: r.statistics ? Number(r.statistics.messageCount) : null,
  };
  let indexedMessages = 0;
  for await (const _ of r.readMessages()) indexedMessages++;
  out.summary.messagesRead = indexedMessages;
  for await (const m of r.readMetadata()) out.metadata[m.name] = Object.fromEntries(m.metadata);
} catch (e) {
  out.indexedError = String(e && e.message ? e.message : e);
}

// Record by record, in file order.
const stream = new McapStreamReader({ decompressHandlers, validateCrcs: true });
stream.append(bytes);
const schemas = new Map();
const channels = new Map();
const types = new Map();
const extracted = [];
let rec;
try {
  while ((rec = stream.nextRecord())) {
    if (rec.type === "Schema") {
      schemas.set(rec.id, rec);
    } else if (rec.type === "Channel" && !channels.has(rec.id)) {
      // (the summary repeats every channel)
      const schema = schemas.get(rec.schemaId);
      let type = null;
      if (schema && schema.encoding === "protobuf") {
        const root = protobuf.Root.fromDescriptor(schema.data);
        type = root.lookupType(schema.name);
      }
      types.set(rec.id, type);
      channels.set(rec.id, {
        topic: rec.topic,
        schema: schema ? schema.name : null,
        schemaEncoding: schema ? schema.encoding : null,
        messageEncoding: rec.messageEncoding,
        metadata: Object.fromEntries(rec.metadata),
        count: 0, first: null, last: null, monotonic: true, sequenceGaps: 0, undecodable: 0, lastSeq: null,
      });
    } else if (rec.type === "Metadata" && !out.indexed) {
      out.metadata[rec.name] = Object.fromEntries(rec.metadata);
    } else if (rec.type === "Message") {
      out.messages++;
      const c = channels.get(rec.channelId);
      if (!c) throw new Error(`message on unknown channel ${rec.channelId}`);
      const t = rec.logTime;
      if (c.last !== null && t < c.last) c.monotonic = false;
      if (c.first === null) c.first = t;
      c.last = t;
      if (c.lastSeq !== null && rec.sequence !== c.lastSeq + 1) c.sequenceGaps++;
      c.lastSeq = rec.sequence;
      c.count++;
      const type = types.get(rec.channelId);
      let decoded = null;
      try {
        decoded = type ? type.decode(rec.data) : null;
      } catch {
        c.undecodable++;
      }
      if (decoded && c.schema === "foxglove.Log") out.logs.push(decoded.message);
      if (decoded && c.topic === extractTopic) extracted.push(Buffer.from(decoded.data));
      if (decoded && c.schema === "foxglove.CompressedVideo") {
        c.formats = c.formats || {};
        c.formats[decoded.format] = (c.formats[decoded.format] || 0) + 1;
        const ts = BigInt(decoded.timestamp.seconds) * 1000000000n + BigInt(decoded.timestamp.nanos);
        if (ts !== t) c.timestampNotLogTime = (c.timestampNotLogTime || 0) + 1;
      }
      if (decoded && c.schema === "foxglove.FrameTransforms" && c.count === 1) {
        c.frames = decoded.transforms.map((x) => `${x.parent_frame_id}>${x.child_frame_id}`);
        c.leaves = {};
        for (const leaf of ["L_HAND", "R_HAND", "HEAD_CAMERA"]) c.leaves[leaf] = chain(decoded.transforms, leaf);
      }
    }
  }
} catch (e) {
  out.streamError = String(e && e.message ? e.message : e);
}
out.streamDone = stream.done();
out.bytesAfterLastRecord = stream.bytesRemaining();
for (const [id, c] of channels) {
  const span = c.count > 1 ? Number(c.last - c.first) / 1e9 : 0;
  c.rate = span > 0 ? (c.count - 1) / span : 0;
  c.first = c.first === null ? null : c.first.toString();
  c.last = c.last === null ? null : c.last.toString();
  delete c.lastSeq;
  out.channels[c.topic] = { id, ...c };
}
if (extractOut) writeFileSync(extractOut, Buffer.concat(extracted));
process.stdout.write(JSON.stringify(out) + "\n");

// Parses one envelope file with the JavaScript SDK's own parser and prints
// {"headers": ..., "items": [{"headers": ..., "payload": ...}]} as JSON.
// Exits 1 with a message on standard error when the envelope is not sound:
// an item whose declared length does not match the bytes present, or a
// payload that is not JSON.
'use strict';

const fs = require('fs');
const { parseEnvelope } = require('@sentry/core');

function main(file) {
  const raw = fs.readFileSync(file);
  const [headers, items] = parseEnvelope(new Uint8Array(raw));
  const out = { headers, items: [] };
  for (const [itemHeaders, payload] of items) {
    let json = payload;
    if (payload instanceof Uint8Array) {
      if (payload.length !== itemHeaders.length) {
        throw new Error(`item declares length ${itemHeaders.length} but only ${payload.length} bytes follow`);
      }
      json = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(payload));
    }
    out.items.push({ headers: itemHeaders, payload: json });
  }
  process.stdout.write(JSON.stringify(out) + '\n');
}

if (process.argv.length !== 3) {
  process.stderr.write('usage: node parse-envelope.js ENVELOPE_FILE\n');
  process.exit(2);
}
try {
  main(process.argv[2]);
} catch (e) {
  process.stderr.write(`envelope rejected: ${e.message}\n`);
  process.exit(1);
}

#!/usr/bin/node
// A scripted DNS-over-HTTPS server for tests. See README.md.
'use strict';

const fs = require('fs');
const http2 = require('http2');
const https = require('https');
const zlib = require('zlib');

function parseArgs(argv) {
  const o = {listen: '127.0.0.1:0', http1: false, log: null, stall: false, redirectHost: 'localhost',
             cert: null, key: null};
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) usage(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--cert') o.cert = next();
    else if (a === '--key') o.key = next();
    else if (a === '--listen') o.listen = next();
    else if (a === '--log') o.log = next();
    else if (a === '--redirect-host') o.redirectHost = next();
    else if (a === '--http1') o.http1 = true;
    else if (a === '--stall') o.stall = true;
    else if (a === '--max-streams') o.maxStreams = Number(next());
    else usage(`unknown argument ${a}`);
  }
  if (!o.cert || !o.key) usage('--cert and --key are required');
  return o;
}

function usage(msg) {
  process.stderr.write(`doh_server: ${msg}\n` +
      'usage: doh_server.js --cert FILE --key FILE [--listen HOST:PORT] [--http1] ' +
      '[--log FILE] [--redirect-host HOST] [--stall] [--max-streams N]\n');
  process.exit(2);
}

const opts = parseArgs(process.argv.slice(2));
let logFd = opts.log ? fs.openSync(opts.log, 'a') : null;
function log(obj) {
  if (logFd !== null) fs.writeSync(logFd, JSON.stringify(obj) + '\n');
}

// ---- DNS wire helpers (only what the scripted answers need) ----

function parseQuery(buf) {
  if (buf.length < 12) throw new Error('short message');
  const id = buf.readUInt16BE(0);
  const flags = buf.readUInt16BE(2);
  const qd = buf.readUInt16BE(4);
  const ar = buf.readUInt16BE(10);
  let off = 12;
  const labels = [];
  for (;;) {
    const len = buf[off];
    if (len === undefined) throw new Error('truncated name');
    if (len === 0) { off++; break; }
    if (len & 0xc0) throw new Error('compressed name in query');
    labels.push(buf.subarray(off + 1, off + 1 + len).toString('latin1'));
    off += 1 + len;
  }
  const qtype = buf.readUInt16BE(off);
  const qclass = buf.readUInt16BE(off + 2);
  const qEnd = off + 4;
  // The OPT record, if any, follows the question (queries carry no other
  // records here); it is echoed back.
  let opt = null;
  if (ar > 0 && buf.length >= qEnd + 11 && buf[qEnd] === 0 && buf.readUInt16BE(qEnd + 1) === 41) {
    const rdlen = buf.readUInt16BE(qEnd + 9);
    opt = {udpSize: buf.readUInt16BE(qEnd + 3), raw: buf.subarray(qEnd, qEnd + 11 + rdlen)};
  }
  return {id, flags, qd, name: labels.join('.').toLowerCase(), labels, qtype, qclass,
          question: buf.subarray(12, qEnd), opt};
}

function rr(type, ttl, rdata) {
  const b = Buffer.alloc(12);
  b.writeUInt16BE(0xc00c, 0);  // the question's name
  b.writeUInt16BE(type, 2);
  b.writeUInt16BE(1, 4);
  b.writeUInt32BE(ttl, 6);
  b.writeUInt16BE(rdata.length, 10);
  return Buffer.concat([b, rdata]);
}

function txt(s) {
  const parts = [];
  for (let i = 0; i < s.length; i += 255) {
    const chunk = Buffer.from(s.slice(i, i + 255), 'latin1');
    parts.push(Buffer.from([chunk.length]), chunk);
  }
  return Buffer.concat(parts);
}

// The answer for a query. Its ID deliberately differs from the query's, so
// tests see that the bridge puts the client's ID back.
function answer(q, rcode, records, withOpt) {
  const h = Buffer.alloc(12);
  h.writeUInt16BE(q.id ^ 0x5a5a, 0);
  const rd = q.flags & 0x0100, cd = q.flags & 0x0010;
  h.writeUInt16BE(0x8000 | 0x0080 | rd | cd | rcode, 2);
  h.writeUInt16BE(1, 4);
  h.writeUInt16BE(records.length, 6);
  h.writeUInt16BE(withOpt && q.opt ? 1 : 0, 10);
  const parts = [h, q.question, ...records];
  if (withOpt && q.opt) {
    // An answer OPT record of the server's own: 1232 bytes, no options.
    parts.push(Buffer.from([0, 0, 41, 0x04, 0xd0, 0, 0, 0, 0, 0, 0]));
  }
  return Buffer.concat(parts);
}

function normalAnswer(q) {
  if (q.labels[0] === 'nx') return answer(q, 3, [], true);
  if (q.labels[0] === 'large') {
    // About 1,300 bytes: too big for a plain UDP answer, fits in 4096.
    const recs = [];
    for (let i = 0; i < 10; i++) recs.push(rr(16, 60, txt(`record-${i}-` + 'x'.repeat(110))));
    return answer(q, 0, recs, true);
  }
  if (q.labels[0] === 'huge') {
    // Too big even for a 4096-byte EDNS0 buffer.
    const recs = [];
    for (let i = 0; i < 40; i++) recs.push(rr(16, 60, txt(`record-${i}-` + 'y'.repeat(200))));
    return answer(q, 0, recs, true);
  }
  if (q.qtype === 28) {
    return answer(q, 0, [rr(28, 60, Buffer.from('20010db8000000000000000000000001', 'hex'))], true);
  }
  if (q.qtype === 1) return answer(q, 0, [rr(1, 60, Buffer.from([192, 0, 2, 1]))], true);
  return answer(q, 0, [], true);
}

// A message whose records run to about 70,000 bytes: whole, it decodes;
// cut at 65,535 bytes, it does not.
function oversizedAnswer(q) {
  const recs = [];
  let total = 12 + q.question.length;
  while (total < 70000) {
    const r = rr(16, 60, txt('z'.repeat(1000)));
    recs.push(r);
    total += r.length;
  }
  return answer(q, 0, recs, false);
}

// ---- request handling ----

let connSeq = 0;
// Requests for "gate" names wait here until the server gets SIGUSR2.
let gated = [];
process.on('SIGUSR2', () => {
  const waiting = gated;
  gated = [];
  log({event: 'release', count: waiting.length});
  for (const fn of waiting) fn();
});
let reqSeq = 0;
// The first "dropconn" request closes its whole connection unanswered;
// later ones are answered.
let dropped = false;

function handle(req, res, connId) {
  const reqId = ++reqSeq;
  const authority = req.headers[':authority'] || req.headers.host || '';
  const url = new URL(req.url, 'https://' + (authority || 'x'));
  const entry = {event: 'request', id: reqId, conn: connId, method: req.method, path: req.url,
                 authority, accept: req.headers.accept || null,
                 acceptEncoding: req.headers['accept-encoding'] || null,
                 httpVersion: req.httpVersion};
  res.on('error', () => {});
  req.on('error', () => {});
  if (opts.stall) {
    log(entry);
    return;  // never answered
  }
  let q;
  try {
    const b64 = url.searchParams.get('dns');
    if (req.method !== 'GET' || !b64) throw new Error('not a DoH GET');
    q = parseQuery(Buffer.from(b64, 'base64url'));
  } catch (e) {
    entry.error = String(e.message);
    log(entry);
    res.writeHead(400, {'content-type': 'text/plain'});
    res.end('bad request\n');
    return;
  }
  entry.name = q.name;
  entry.qtype = q.qtype;
  entry.queryId = q.id;
  entry.opt = q.opt ? q.opt.raw.toString('hex') : null;
  log(entry);

  const first = q.labels[0];
  const send = (body, extra = {}) => {
    if (res.destroyed || res.writableEnded) return;
    res.writeHead(200, Object.assign({'content-type': 'application/dns-message',
                                      'content-length': body.length}, extra));
    res.end(body);
  };
  switch (first) {
    case 's404':
      res.writeHead(404, {'content-type': 'text/plain'});
      return res.end('not found\n');
    case 's503':
      res.writeHead(503, {'content-type': 'text/plain'});
      return res.end('unavailable\n');
    case 'html':
      res.writeHead(200, {'content-type': 'text/html; charset=utf-8'});
      return res.end('<!DOCTYPE html><html><body>Sign in to the network</body></html>\n');
    case 'oversized':
      return send(oversizedAnswer(q));
    case 'gzip':
      return send(zlib.gzipSync(normalAnswer(q)), {'content-encoding': 'gzip'});
    case 'gzipoversized':
      return send(zlib.gzipSync(oversizedAnswer(q)), {'content-encoding': 'gzip'});
    case 'slow':
      return setTimeout(() => send(normalAnswer(q)), 9000);
    case 'hold':
      return setTimeout(() => send(normalAnswer(q)), 300);
    case 'gate':
      gated.push(() => send(normalAnswer(q)));
      return;
    case 'rst0':
    case 'rst7':
    case 'rst8':
      // The stream is reset before any answer, with NO_ERROR,
      // REFUSED_STREAM or CANCEL.
      if (req.stream) return req.stream.close(Number(first.slice(3)));
      return req.socket.destroy();
    case 'dropconn':
      if (!dropped && req.stream) {
        dropped = true;
        // Let the requests already sent arrive first, then cut the line.
        return setTimeout(() => req.stream.session.destroy(), 100);
      }
      return send(normalAnswer(q));
    case 'redirect': {
      // dns host -> redirect host -> dns host -> answer
      const hop = Number(url.searchParams.get('hop') || '0');
      if (hop < 2) {
        const next = new URL(url.toString());
        next.searchParams.set('hop', String(hop + 1));
        next.hostname = hop === 0 ? opts.redirectHost : url.searchParams.get('back') || url.hostname;
        if (hop === 0) next.searchParams.set('back', url.hostname);
        res.writeHead(302, {location: next.toString()});
        return res.end();
      }
      return send(normalAnswer(q));
    }
    default:
      return send(normalAnswer(q));
  }
}

const tlsOpts = {cert: fs.readFileSync(opts.cert), key: fs.readFileSync(opts.key)};
let server;
if (opts.http1) {
  server = https.createServer(Object.assign({ALPNProtocols: ['http/1.1']}, tlsOpts));
} else {
  const settings = opts.maxStreams ? {maxConcurrentStreams: opts.maxStreams} : {};
  server = http2.createSecureServer(Object.assign({allowHTTP1: false, settings}, tlsOpts));
}
server.on('secureConnection', (sock) => {
  const id = ++connSeq;
  sock.norvaleConnId = id;
  log({event: 'connection', id, alpn: sock.alpnProtocol || null, servername: sock.servername || null,
       local: sock.localAddress, remote: sock.remoteAddress});
  sock.on('error', () => {});
  sock.on('close', () => log({event: 'close', id}));
});
server.on('request', (req, res) => {
  const sock = req.stream ? req.stream.session.socket : req.socket;
  handle(req, res, sock && sock.norvaleConnId);
});
server.on('sessionError', () => {});
server.on('tlsClientError', (err, sock) => {
  log({event: 'tls-error', error: String(err.message), remote: sock && sock.remoteAddress});
});

const colon = opts.listen.lastIndexOf(':');
let host = opts.listen.slice(0, colon);
if (host.startsWith('[')) host = host.slice(1, -1);
const port = Number(opts.listen.slice(colon + 1));
server.listen(port, host, () => {
  process.stdout.write(`ready ${server.address().port}\n`);
});
for (const sig of ['SIGTERM', 'SIGINT']) process.on(sig, () => process.exit(0));

// An engine stand-in on Node's own HTTP server with its defaults: among them, a kept connection idle
// for 5 s is closed (server.keepAliveTimeout). Prints "port N" once listening, then one line
// "delivered METHOD URL BYTES" for each request other than the sign-in, as its body has arrived whole.
// A request to /drop/... is read whole and its connection closed unanswered, as by an engine that
// restarted meanwhile.
'use strict';
const http = require('http');

const server = http.createServer((request, answer) => {
    let bytes = 0;
    request.on('data', (piece) => { bytes += piece.length; });
    request.on('end', () => {
        if (request.method === 'POST' && request.url === '/api/auth/login') {
            answer.writeHead(200, { 'Content-Type': 'application/json' });
            answer.end(JSON.stringify({ token: 'node-token' }));
            return;
        }
        process.stdout.write(`delivered ${request.method} ${request.url} ${bytes}\n`);
        if (request.url.startsWith('/drop/')) {
            request.socket.destroy();
            return;
        }
        answer.writeHead(200, { 'Content-Type': 'application/json' });
        answer.end(JSON.stringify({ method: request.method, bytes }));
    });
});
server.listen(0, '127.0.0.1', () => {
    process.stdout.write(`port ${server.address().port}\n`);
});

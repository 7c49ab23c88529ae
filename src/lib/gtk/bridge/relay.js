// The native side's half of the command bridge: runs in its own script world of the top frame,
// the only world where the native message handler exists. It passes requests from page.js to
// the handler and the answers back, over the node that the two halves share.
(() => {
  'use strict';
  const handshake = __HANDSHAKE__;
  const handler = window.webkit.messageHandlers.velmora;

  function connect(ready) {
    const mine = document.createComment('');
    const hear = (event) => {
      if (event.target === mine) return;
      document.removeEventListener(handshake, hear, true);
      event.target.data = 'ack';
      ready(event.target);
    };
    document.addEventListener(handshake, hear, true);
    document.appendChild(mine);
    mine.dispatchEvent(new Event(handshake, { bubbles: true }));
    mine.remove();
    if (mine.data === 'ack') {
      document.removeEventListener(handshake, hear, true);
      ready(mine);
    }
  }

  connect((channel) => {
    const answer = (reply) => {
      channel.data = JSON.stringify(reply);
      channel.dispatchEvent(new Event('velmora-reply'));
    };
    channel.addEventListener('velmora-call', () => {
      const { id, kind, name, args } = JSON.parse(channel.data);
      handler.postMessage([kind, name, args]).then(
        (value) => answer({ id, ok: true, value }),
        (error) => answer({ id, ok: false, message: error instanceof Error ? error.message : String(error) })
      );
    });
  });
})();

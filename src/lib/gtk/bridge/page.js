// The page's half of the command bridge: runs in the page's own script world of the top frame,
// before any page script. The other half (relay.js) runs in a separate world that alone can
// reach the native message handler; the two talk over a DOM node that no page script can see.
(() => {
  'use strict';
  // Words the native side fills in when it loads this file.
  const handshake = __HANDSHAKE__;
  const serviceDomain = __SERVICE_DOMAIN__;
  const downloadUrl = __DOWNLOAD_URL__;

  // Taken now, so that later page scripts cannot change what the bridge does.
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const freeze = Object.freeze;
  const PromiseCtor = Promise;
  const ErrorCtor = Error;
  const TypeErrorCtor = TypeError;
  const EventCtor = Event;
  const MapCtor = Map;
  const mapGet = Map.prototype.get;
  const mapSet = Map.prototype.set;
  const mapDelete = Map.prototype.delete;
  const call = Function.prototype.call.bind(Function.prototype.call);
  const listen = EventTarget.prototype.addEventListener;
  const unlisten = EventTarget.prototype.removeEventListener;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const dataOf = Object.getOwnPropertyDescriptor(CharacterData.prototype, 'data');
  const getData = dataOf.get;
  const setData = dataOf.set;

  // Each half offers a detached node; whichever half runs second hands its node to the first,
  // which acknowledges by marking it. Both halves then hold the same node and nothing else can.
  function connect(ready) {
    const mine = document.createComment('');
    const hear = (event) => {
      if (event.target === mine) return;
      call(unlisten, document, handshake, hear, true);
      call(setData, event.target, 'ack');
      ready(event.target);
    };
    call(listen, document, handshake, hear, true);
    document.appendChild(mine);
    call(dispatch, mine, new EventCtor(handshake, { bubbles: true }));
    mine.remove();
    if (call(getData, mine) === 'ack') {
      call(unlisten, document, handshake, hear, true);
      ready(mine);
    }
  }

  let channel = null;
  let nextId = 1;
  const pending = new MapCtor();

  function send(message) {
    call(setData, channel, stringify(message));
    call(dispatch, channel, new EventCtor('velmora-call'));
  }

  connect((node) => {
    channel = node;
    call(listen, channel, 'velmora-reply', () => {
      const reply = parse(call(getData, channel));
      const waiter = call(mapGet, pending, reply.id);
      if (!waiter) return;
      call(mapDelete, pending, reply.id);
      if (reply.ok) {
        waiter.resolve(parse(reply.value));
      } else {
        waiter.reject(new ErrorCtor(reply.message));
      }
    });
  });

  function request(kind, name, args) {
    return new PromiseCtor((resolve, reject) => {
      if (!channel) {
        reject(new ErrorCtor('command bridge unavailable'));
        return;
      }
      const id = nextId++;
      call(mapSet, pending, id, { resolve, reject });
      send({ id, kind, name, args });
    });
  }

  function invoke(command, args) {
    if (typeof command !== 'string') {
      return PromiseCtor.reject(new TypeErrorCtor('the command name must be a string'));
    }
    let text;
    try {
      text = stringify(args === undefined ? {} : args);
    } catch (error) {
      return PromiseCtor.reject(error);
    }
    if (typeof text !== 'string') {
      return PromiseCtor.reject(new TypeErrorCtor('the arguments must be JSON'));
    }
    return request('invoke', command, text);
  }

  function open(url) {
    return request('open', String(url), '');
  }

  Object.defineProperty(window, 'velmora', {
    value: freeze({ invoke, open, serviceDomain, downloadUrl }),
    enumerable: true,
    writable: false,
    configurable: false,
  });
})();

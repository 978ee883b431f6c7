// A small document for tests of modules that only build nodes: elements
// with children, properties and a style, text nodes, and textContent. It
// parses nothing, so a test sees exactly the nodes a module made.

function detach(node) {
  const parent = node.parentNode;
  if (!parent) return;
  parent.children = parent.children.filter((c) => c !== node);
  node.parentNode = null;
}

class Text {
  constructor(data) {
    this.nodeType = 3;
    this.data = String(data);
    this.parentNode = null;
  }
  remove() {
    detach(this);
  }
  get textContent() {
    return this.data;
  }
}

class Element {
  constructor(tag) {
    this.nodeType = 1;
    this.tagName = tag.toUpperCase();
    this.children = [];
    this.style = {};
    this.attributes = {};
    this.dataset = {};
    this.classList = { names: new Set(), add: (n) => this.classList.names.add(n) };
    this.parentNode = null;
  }
  get childNodes() {
    return this.children;
  }
  append(...nodes) {
    for (const given of nodes) {
      const n = typeof given === 'string' ? new Text(given) : given;
      detach(n);
      n.parentNode = this;
      this.children.push(n);
    }
  }
  replaceChildren(...nodes) {
    for (const n of this.children) n.parentNode = null;
    this.children = [];
    this.append(...nodes);
  }
  remove() {
    detach(this);
  }
  setAttribute(name, value) {
    this.attributes[name] = String(value);
  }
  set textContent(value) {
    this.replaceChildren(new Text(value));
  }
  get textContent() {
    return this.children.map((c) => c.textContent).join('');
  }
  // Every element below this one, in document order.
  all() {
    return this.children.filter((c) => c.nodeType === 1).flatMap((c) => [c, ...c.all()]);
  }
}

export const miniDocument = {
  createElement: (tag) => new Element(tag),
  createTextNode: (data) => new Text(data),
};

export function wrap(nodes) {
  const root = new Element('div');
  root.append(...nodes);
  return root;
}

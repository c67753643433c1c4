// happy-dom's NodeIterator stops when the node it last returned is removed;
// browsers (and the DOM standard) carry on from the node before it. The HTML
// sanitiser walks with a NodeIterator and removes what it rejects, so under
// happy-dom everything after the first removed element would go unchecked.
// Tests that sanitise install this standard-conforming iterator first.

const FILTER_ACCEPT = 1

function nextInTree(node: Node, root: Node): Node | null {
  if (node.firstChild !== null) return node.firstChild
  for (let at: Node | null = node; at !== null && at !== root; at = at.parentNode) {
    if (at.nextSibling !== null) return at.nextSibling
  }
  return null
}

function lastDescendant(node: Node): Node {
  let at = node
  while (at.lastChild !== null) at = at.lastChild
  return at
}

class ConformingNodeIterator {
  private reference: Node
  private beforeReference = true
  // Where the reference sat, for when it is removed before the next step.
  private referenceParent: Node | null = null
  private referencePrevious: Node | null = null

  constructor(
    readonly root: Node,
    readonly whatToShow: number,
    readonly filter: NodeFilter | null,
  ) {
    this.reference = root
  }

  private accepts(node: Node): boolean {
    if ((this.whatToShow & (1 << (node.nodeType - 1))) === 0) return false
    if (this.filter === null) return true
    const verdict =
      typeof this.filter === 'function' ? this.filter(node) : this.filter.acceptNode(node)
    return verdict === FILTER_ACCEPT
  }

  private current(): Node {
    if (this.reference === this.root || this.root.contains(this.reference)) return this.reference
    this.beforeReference = false
    const previous = this.referencePrevious
    const fallback =
      previous !== null && this.root.contains(previous) ? lastDescendant(previous) : this.referenceParent
    return fallback ?? this.root
  }

  nextNode(): Node | null {
    let node: Node | null = this.current()
    let before = this.beforeReference
    for (;;) {
      if (before) before = false
      else node = node === null ? null : nextInTree(node, this.root)
      if (node === null) return null
      if (this.accepts(node)) {
        this.reference = node
        this.beforeReference = false
        this.referenceParent = node.parentNode
        this.referencePrevious = node.previousSibling
        return node
      }
    }
  }

  detach(): void {}
}

export function installConformingNodeIterator(): void {
  // The page's document class, which is not always the global Document.
  const documentClass = Object.getPrototypeOf(document) as Document
  documentClass.createNodeIterator = function (
    this: Document,
    root: Node,
    whatToShow = 0xffffffff,
    filter: NodeFilter | null = null,
  ) {
    return new ConformingNodeIterator(root, whatToShow, filter) as unknown as NodeIterator
  }
}

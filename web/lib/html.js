// Tagged templates that build Preact elements: html`<div>${x}</div>`.
import { h } from 'preact';
import htm from 'htm';

export const html = htm.bind(h);

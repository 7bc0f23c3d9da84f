// Every component kind of the front end, by the name the server's records
// carry in "type", with the server commands and binary frames a kind's
// module takes care of.
import { registerCommand, registerKind, onBinary } from '../core/registry.js';
import * as vuetify from './vuetify.js';
import * as vueFile from './vue_file.js';
import * as html from './html.js';
import * as markdown from './markdown.js';
import * as sidebar from './sidebar.js';
import * as when from './when.js';
import * as space from './space.js';
import * as echarts from './echarts.js';
import * as video from './video.js';
import * as plugin from './plugin.js';
import * as testit from './testit.js';
import * as sonicast from './sonicast.js';

const KINDS = {
  vuetify, vue_file: vueFile, html, markdown, sidebar, when, space, echarts, video, plugin, testit, sonicast,
};

export function registerKinds() {
  for (const [name, mod] of Object.entries(KINDS)) {
    registerKind(name, mod.default);
    for (const [cmd, fn] of Object.entries(mod.commands || {})) registerCommand(cmd, fn);
    if (mod.onBinary) onBinary(mod.onBinary);
  }
}

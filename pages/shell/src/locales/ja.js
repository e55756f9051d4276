// General texts (ja); the window texts are added when the bundle loads.
export default {
  "common": {
    "about": "「{{label}}」について"
  },
  "shell": {
    "language": "言語"
  },
  "settings": {
    "section": {
      "about": "Quillmar について"
    },
    "about": {
      "basedOn": "Quillmar"
    }
  }
};

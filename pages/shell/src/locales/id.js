// General texts (id); the window texts are added when the bundle loads.
export default {
  "common": {
    "about": "Tentang “{{label}}”"
  },
  "shell": {
    "language": "Bahasa"
  },
  "settings": {
    "section": {
      "about": "Tentang Quillmar"
    },
    "about": {
      "basedOn": "Quillmar"
    }
  }
};

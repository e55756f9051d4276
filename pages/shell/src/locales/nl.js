// General texts (nl); the window texts are added when the bundle loads.
export default {
  "common": {
    "about": "Over ‘{{label}}’"
  },
  "shell": {
    "language": "Taal"
  },
  "settings": {
    "section": {
      "about": "Over Quillmar"
    },
    "about": {
      "basedOn": "Quillmar"
    }
  }
};

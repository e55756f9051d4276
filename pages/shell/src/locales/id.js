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
  },
  "help": {
    "install-on-a-server": {
      "title": "Pasang Quillmar di server",
      "summary": "Gunakan penginstal dan petunjuk koneksi yang disertakan dengan versi Quillmar Desktop ini. Versi ini tidak menyediakan layanan cloud terkelola maupun perintah pemasangan server sekali jalan."
    }
  }
};
